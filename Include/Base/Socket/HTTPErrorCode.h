#ifndef __QKBASE_SOCKET_HTTPERRORCODE_H__
#define __QKBASE_SOCKET_HTTPERRORCODE_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Network {

// Reason texts of HTTP status codes, for heads sent with an empty one.
class BASE_API HTTPErrorCode {
public:
    // "" for a code not in the table.
    static std::string getErrorMsg(int code);
};

}  // namespace Network
}  // namespace Public

#endif
