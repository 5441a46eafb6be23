#ifndef __QKBASE_XMLDOCUMENTINTERNAL_H__
#define __QKBASE_XMLDOCUMENTINTERNAL_H__

#include "Base/XML.h"

#include <string>

namespace Public {
namespace Base {

struct XML::XMLInternal {
    Child root;
    std::string version = "1.0";
};

// The document as text whose declaration names the given encoding.
std::string writeXmlText(const XML::Child& root, const std::string& version, const char* encodingName);

}  // namespace Base
}  // namespace Public

#endif
