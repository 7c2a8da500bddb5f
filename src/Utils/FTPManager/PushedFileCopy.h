#pragma once
// The copy of a picked file that a file push uploads: its cleaned-up name, the folder it goes to
// (tmp in the home folder) and the copy itself.
//
// The copy always replaces an earlier one of the same name, so the file pushed is the file
// picked; it is written under a temporary name and renamed into place, so neither a half-written
// copy nor a link planted under the name is ever uploaded or written through.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pivra::ftp {

// The name a picked file is pushed under: each of `"`, `*`, `?`, `>`, `<`, `:`, `//`, `/` and the
// blank (in this order), every control character (0x00-0x1F, 0x7F) and every byte that is not
// part of valid UTF-8 becomes "_". So "my file: notes?.pdf" becomes "my_file__notes_.pdf", and the
// name uploaded is the name FILE_PLAY's "path:" carries (which drops control characters).
std::string cleanPushName(std::string_view name);

// The last component of a local path ("/home/a/x y.pdf" -> "x y.pdf").
std::string lastPathComponent(std::string_view path);

// $HOME/tmp (the password database's home when HOME is unset).
std::filesystem::path defaultPushFolder();

// Which file a copy was made from: a push resumes only a copy of the very same file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct PushedCopy {
  std::filesystem::path path;  // folder / name
  FileIdentity source;
  uint64_t size = 0;
};

// Copies the regular file `source` to `folder`/`name`, replacing what is there. The folder is
// made (mode 0700, parents as needed) when missing. The copy is written to a new temporary file
// (O_EXCL, O_NOFOLLOW, mode 0600) and renamed over the name. Nothing, with *error an errno value,
// when the source is no regular file, the name is empty, "." or "..", or a step fails; a
// temporary file is never left behind.
std::optional<PushedCopy> copyForPush(const std::filesystem::path& source, const std::filesystem::path& folder,
                                      const std::string& name, int* error);

}  // namespace pivra::ftp
