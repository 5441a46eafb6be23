#ifndef __QKBASE_SIMPIPE_H__
#define __QKBASE_SIMPIPE_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// A byte channel kept in a file: writes go at the write position, reads
// take the bytes between the read position and the write position. The
// positions belong to the object and stay read <= write.
//
// write, read, the seeks and the position getters take the pipe's lock, so
// one thread may write while another reads. creat, destory, getname and
// destruction take none and must not overlap other use.
class BASE_API SimPipe {
public:
    // Origin of a seek: SeekPos_Cur (0) moves relative to the position,
    // any other value is an absolute offset from the start.
    enum SeekPos : int {
        SeekPos_Cur = 0,
        SeekPos_Set = 1,
    };

    SimPipe();
    // Ends a pipe that still exists and removes its file.
    virtual ~SimPipe();

    // Ends the current pipe (as destory does, with the keep-file choice it
    // holds), then creates or empties the file name and opens it for
    // reading and writing with both positions at 0. False, with no pipe,
    // when the file cannot be opened.
    bool creat(const std::string& name);

    // Writes at the write position and advances it; the bytes written, or
    // -1 without a pipe.
    int64_t write(const void* data, uint64_t length);
    // Reads at most length bytes from the read position, never past the
    // write position, and advances it; the bytes read (0 when the pipe is
    // drained), or -1 without a pipe.
    int64_t read(void* buffer, uint64_t length);

    // Moves the read position to any target at or below the write position.
    // Relative offsets wrap as unsigned 64-bit numbers, so a negative one
    // moves back. False, with nothing changed, for other targets.
    bool readSeek(int64_t offset, SeekPos position);
    // Moves the write position back to a target between the read position
    // and the write position, both included; false for other targets.
    bool writeSeek(int64_t offset, SeekPos position);

    // -1 without a pipe.
    int64_t getReadPos();
    int64_t getWritePos();
    // The backing file's path; "" without a pipe.
    std::string getname() const;

    // Closes the file, removes it unless keepFile is true, and ends the
    // pipe. True, also without a pipe.
    bool destory(bool keepFile = false);

private:
    SimPipe(const SimPipe&) = delete;
    SimPipe& operator=(const SimPipe&) = delete;

    struct SimPipeInternal;
    SimPipeInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
