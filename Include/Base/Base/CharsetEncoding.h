#ifndef __QKBASE_CHARSETENCODING_H__
#define __QKBASE_CHARSETENCODING_H__

namespace Public {
namespace Base {

// The text form a caller names when bytes cross the library's edge.
// Inside the library text is always UTF-8.
enum CharsetEncoding {
    CharsetEncoding_Default = 0,  // bytes taken as they are
    CharsetEncoding_UTF8 = 1,
    CharsetEncoding_GBK = 2,      // Microsoft code page 936
    CharsetEncoding_Unicode = 3,  // UCS-4: four bytes a code point, host order
};

}  // namespace Base
}  // namespace Public

#endif
