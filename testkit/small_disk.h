/*
 * small_disk.h - a file system of a few megabytes of its own (tmpfs), which a
 * test fills to see what the code does on a full disk: errors, never a
 * crash, and nothing lost.
 *
 * Mounting needs root: where it cannot be mounted, mounted() is false and the
 * test skips. The file system goes (lazily unmounted) with the object.
 * setImmutable, beside it, makes one file that no one may write.
 */
#ifndef MERVANE_TESTKIT_SMALL_DISK_H
#define MERVANE_TESTKIT_SMALL_DISK_H

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "testkit/testkit.h"

namespace mvtest {

// Sets or clears a file's immutable flag: no one, root included, may then
// write it, the fault of a read-only file that tests run as root cannot
// otherwise make. False where the file system has no such flag.
inline bool setImmutable(const std::string& file, bool on) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        ::close(fd);
    return done;
}

class SmallDisk {
  public:
    // Mounted on a fresh folder, or on the folder at (which it hides). With
    // inodes, it holds that many names at most, and fill takes those left
    // too: then no file or folder can be made there either.
    explicit SmallDisk(size_t bytes, const std::string& at = "", size_t inodes = 0)
        : path_(at.empty() ? makeTempDir() : at), owned_(at.empty()), inodes_(inodes) {
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (inodes > 0)
            options += ",nr_inodes=" + std::to_string(inodes);
        mounted_ =
            ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (owned_)
            removeTree(path_);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

    // Takes every free block (into one filler file), down to the last byte.
    void fill() {
        int fd =
            ::open((path_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::vector<char> zeros(65536);
        for (size_t chunk = zeros.size(); fd >= 0 && chunk > 0; chunk /= 16)
            while (::write(fd, zeros.data(), chunk) > 0) {
            }
        if (fd >= 0)
            ::close(fd);
        for (size_t n = 0; n < inodes_; ++n) {
            fd = ::open(namePath(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            ::close(fd);
        }
    }
    // Gives the filler's blocks (and names) back.
    void release() {
        ::unlink((path_ + "/.filler").c_str());
        for (size_t n = 0; n < inodes_; ++n)
            ::unlink(namePath(n).c_str());
    }

  private:
    std::string namePath(size_t n) const { return path_ + "/.name" + std::to_string(n); }

    std::string path_;
    bool owned_;
    size_t inodes_;
    bool mounted_ = false;
};

} // namespace mvtest

#endif
