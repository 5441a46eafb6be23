#pragma once
// The state folder the power-cut layer (tests/powercut/PowerCutLayer.cpp,
// loaded with LD_PRELOAD) keeps beside a watched folder, and that
// PowerCut.h reads back at a cut. Only regular files directly in the
// watched folder are followed; the state folder must be on the same file
// system (it holds hard links).
//
//   live/<inode>   a hard link to every inode a durable state may still
//                  need, so that no inode number is reused while followed
//   snap/<inode>   the inode's bytes at its last fsync/fdatasync (written
//                  as snap/<inode>.tmp, then renamed)
//   base           inodes found by powerCutPrepare, one a line: until a
//                  snap/ copy exists their durable bytes are live/<inode>
//                  (the layer copies them before the first open for writing)
//   names          "<inode> <name>" a line: the folder's entries at the last
//                  fsync of the folder itself (written as names.tmp, renamed)

namespace TestSupport {
namespace PowerCutLayout {

constexpr const char* kDirVariable = "QK_POWERCUT_DIR";      // the watched folder, absolute
constexpr const char* kStateVariable = "QK_POWERCUT_STATE";  // the state folder, absolute
constexpr const char* kLive = "live";
constexpr const char* kSnap = "snap";
constexpr const char* kBase = "base";
constexpr const char* kNames = "names";

}  // namespace PowerCutLayout
}  // namespace TestSupport
