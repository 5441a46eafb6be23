#ifndef __QKBASE_HTTP_REPLAYCONTENT_H__
#define __QKBASE_HTTP_REPLAYCONTENT_H__

// Private: a body to send, read from its first byte by every sender, so a
// request repeated for authentication sends its body whole again. The body
// it reads is never consumed.

#include "Socket/IContent.h"

#include <atomic>
#include <memory>

namespace Public {
namespace Network {

class ReplayContent : public IContent {
public:
    static constexpr unsigned int PieceBytes = 256 * 1024;

    explicit ReplayContent(const std::shared_ptr<IContent>& body);

    unsigned int size() override;
    unsigned int append(const char* data, unsigned int len, bool& finished) override;
    Public::Base::SharedBuffer pop() override;
    unsigned int read(unsigned int pos, char* buf, unsigned int len) override;
    Public::Base::SharedBuffer read() override;
    bool broken() override;

private:
    std::shared_ptr<IContent> body;
    std::atomic<unsigned int> position{0};
};

}  // namespace Network
}  // namespace Public

#endif
