/*
 * object_files.h - what the named mutexes and the named events share (platform
 * internal): the hash that turns an object's name into its file name, and the
 * one-byte open-file-description locks that mark an object's holders, so a
 * process that dies lets go of them with no clean-up.
 */
#ifndef MERVANE_PLATFORM_OBJECT_FILES_H
#define MERVANE_PLATFORM_OBJECT_FILES_H

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

namespace mvplatform {

// FNV-1a over the name's bytes; a second basis gives a second, independent hash.
inline uint64_t NameHash(const char* name, uint64_t basis = 0xcbf29ce484222325ull) {
    uint64_t hash = basis;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Takes (or with F_UNLCK drops) the lock on one byte of fd; wait blocks until
// it is free. False when it is held elsewhere (no wait) or on an error.
inline bool LockByte(int fd, short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace mvplatform

#endif
