#ifndef __QKBASE_FEATURES_H__
#define __QKBASE_FEATURES_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// Options of the JSON reader.
class BASE_API Features {
public:
    // Comments allowed, any value may be the root.
    Features();

    // Same as the default: (true, false).
    static Features all();
    // No comments, the root must be an array or an object: (false, true).
    static Features strictMode();

    // Comment tokens are skipped wherever a value, a separator or a closing
    // bracket may follow.
    bool commentsAllowed;
    // The document must be an array or an object.
    bool rootMustBeContainer;
};

}  // namespace Base
}  // namespace Public

#endif
