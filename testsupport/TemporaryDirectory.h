#pragma once
// TemporaryDirectory: a directory of its own under $TMPDIR (or /tmp), made when the object is,
// and removed with everything in it when the object goes. When it could not be made, Path() is
// empty and Error() holds mkdtemp's errno; nothing is removed then.
#include <string>

class TemporaryDirectory {
 public:
  // `prefix` begins the directory's name ("vintrel-test" gives /tmp/vintrel-test-XXXXXX).
  explicit TemporaryDirectory(const std::string& prefix = "vintrel-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& Path() const { return path_; }
  int Error() const { return error_; }
  // The path of `name` in the directory (nothing is made).
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int error_ = 0;
};
