/*
 * Writes a byte buffer to a path by way of a hidden sibling file, and vets an output path against
 * the file system. The two functions share no state: the check throws InputError for what the
 * caller can correct, the write throws Failure when a system call fails. Passing the check
 * reserves nothing, so the write still handles its own errors.
 */
#include "tools/atomic_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/errors.h"

namespace brisan_tool {

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "out/a.png" gives "out/.a.png.XXXXXX", a bare "a.png" gives "./.a.png.XXXXXX". mkstemp fills
  // in the X's in place, hence the mutable, null-terminated copy below.
  std::string temporary = folder + (folder.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("cannot create a temporary file beside " + path + ": " + std::strerror(errno));
  temporary = name.data();
  size_t written = 0;
  bool ok = true;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += size_t(n);
  }
  const int savedErrno = errno;
  // Files are created readable as any new file would be (umask applies).
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is put back at once.
  umask(mask);
  // The data is flushed before the rename, so the final name is not given to bytes still
  // unwritten.
  if (ok) ok = fchmod(fd, 0666 & ~mask) == 0 && fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno ? errno : savedErrno;
    ::unlink(temporary.c_str());
    throw Failure("cannot write " + path + ": " + std::strerror(error));
  }
}

void CheckOutputPath(const std::string& path, const std::string& input) {
  struct stat out {};
  if (stat(path.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw InputError(path + ": is a folder; give a file name");
    struct stat in {};
    // Device and inode identify the file itself, so a link or another spelling of the input's path
    // is caught too.
    if (!input.empty() && stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw InputError(path + ": is the input file; brisan does not overwrite its input");
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
    throw InputError(path + ": folder " + folder + " does not exist");
  if (access(folder.c_str(), W_OK) != 0) throw InputError(path + ": folder " + folder + " is not writable");
}

}  // namespace brisan_tool
