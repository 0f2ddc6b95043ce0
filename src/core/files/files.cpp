/*
 * Vets names and paths that arrive as text, finds them among a folder's entries, and decides which
 * folders may become browse roots. The ICU helpers at the top take valid UTF-8, so callers either
 * refuse other bytes first or pass them through lossy. Lookups stack up: exact_entry walks the
 * names behind a descriptor and asks stat_at for metadata relative to that same descriptor.
 * Containment and duplicate tests of folders both compare path_key text, so they agree on case and
 * separators. Nothing is remembered between calls, and a failed open, stat or walk shows up as an
 * empty Fd, an empty optional or false.
 */
#include "core/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "proto/utf8.hpp"

namespace quillmere::files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderKeyPrefix = "folder:";
constexpr std::string_view kShortcutSuffix = ".lnk";
// A name to be created is held to this wider set; a part that only has to match something already
// on disk is held to the shorter one below. So "a?" passes plain_part but fails check_name.
constexpr std::string_view kForbiddenInNames = "/\\:*?\"<>|";
constexpr std::string_view kForbiddenInParts = "/\\:";
// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
// from leaking into a program started by exec.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr std::uint64_t kNanosPerMilli = 1'000'000;
constexpr std::uint64_t kMillisPerSecond = 1'000;
constexpr char32_t kReplacement = 0xFFFD;

// The 20 is part of the sentence and does not follow kMaxBrowseFolders, so the two must be changed
// together.
constexpr std::string_view kTooManyFolders = "둘러볼 폴더는 20개까지 더할 수 있습니다.";
constexpr std::string_view kNoSuchFolder = "그 폴더를 찾을 수 없습니다.";
constexpr std::string_view kWholeDisk = "디스크 전체는 더할 수 없습니다. 그 안의 폴더를 골라 주세요.";
constexpr std::string_view kSystemFolder = "시스템 폴더는 더할 수 없습니다.";
constexpr std::string_view kAlreadyAdded = "이미 더한 폴더입니다.";

// ICU takes a 32-bit length, so the text must stay below 2 GiB. Because the length is passed, a
// NUL inside the text does not cut it short.
icu::UnicodeString unicode(std::string_view valid_utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid_utf8.data(), static_cast<std::int32_t>(valid_utf8.size())));
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU owns this shared instance, which is why it is handed out by reference and must not be
// deleted.
const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) std::abort();  // ICU's own data is missing
  return *instance;
}

// The NFC form of valid UTF-8.
std::string to_nfc(std::string_view valid_utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString out = nfc().normalize(unicode(valid_utf8), status);
  return utf8_of(out);
}

bool is_nfc(std::string_view valid_utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text = unicode(valid_utf8);
  // The quick check can also answer "maybe", when a character might still combine with the one
  // before it. Only that answer needs the slower full comparison.
  const UNormalizationCheckResult quick = nfc().quickCheck(text, status);
  if (quick == UNORM_YES) return true;
  if (quick == UNORM_NO) return false;
  return nfc().isNormalized(text, status);
}

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    // A failed decode moves on by a single byte, so each stray byte gets its own U+FFFD: the two
    // bytes FF FE become two replacements, and decoding picks up again at the next well-formed
    // scalar.
    if (const auto scalar = utf8::scalar_at(bytes, pos)) {
      out.append(bytes.substr(pos, scalar->length));
      pos += scalar->length;
    } else {
      utf8::append(out, kReplacement);
      ++pos;
    }
  }
  return out;
}

// The C0 range, then DEL together with the C1 range. C1 characters take two bytes in UTF-8, so
// this has to test scalars, not bytes.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True when every scalar of valid UTF-8 is neither a control character nor one of `forbidden`.
bool clean(std::string_view text, std::string_view forbidden) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = utf8::scalar_at(text, pos);
    if (!scalar || control(scalar->value)) return false;
    // The forbidden characters are all ASCII, so only one-byte scalars are looked up; the
    // full-width slash U+FF0F passes.
    if (scalar->length == 1 && forbidden.find(text[pos]) != std::string_view::npos) return false;
    pos += scalar->length;
  }
  return true;
}

// The text must not be empty, since back() has no meaning then. Both callers rule that out first.
bool ends_badly(std::string_view text) { return text.back() == ' ' || text.back() == '.'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The last component of the path text, "." components skipped; none for "", "/" or a path
// whose last component is "..".
std::optional<std::string_view> last_name(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound is inclusive so that a text ending in "/" yields one last empty piece, which is
  // skipped. "/home/a/Work/" gives "", "home", "a", "Work", "" and leaves "Work". After the last
  // piece, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string folder_name(std::string_view text) {
  if (auto name = last_name(text)) return std::string(*name);
  // Reached when there is no usable last name. "/home/a/..//" loses its two trailing slashes,
  // while "/" would lose everything and is therefore returned whole.
  const std::size_t kept = text.find_last_not_of("/\\");
  if (kept == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, kept + 1));
}

}  // namespace

std::string lower_case(std::string_view text) {
  // The root locale keeps keys stable across user settings; under Turkish rules, for example, "I"
  // would lower-case to a dotless letter.
  return utf8_of(unicode(lossy(text)).toLower(icu::Locale::getRoot()));
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number. The
  // exchange leaves the source empty, so just one object closes it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t millis(const struct stat& st) {
  const struct timespec& t = st.st_mtim;
  // Cast to unsigned, a negative second count would turn into a huge time. The seconds alone
  // decide, because the nanosecond part is not negative even before the epoch.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * kMillisPerSecond +
         static_cast<std::uint64_t>(t.tv_nsec) / kNanosPerMilli;
}

Meta meta_of(const struct stat& st) {
  Meta meta;
  // Sockets, pipes and devices match no branch and keep the default Kind::Other. Link can only
  // come from a stat that did not follow the link.
  if (S_ISREG(st.st_mode)) {
    meta.kind = Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = Kind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    meta.kind = Kind::Link;
  }
  meta.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  meta.modified = millis(st);
  meta.device = st.st_dev;
  meta.inode = st.st_ino;
  return meta;
}

bool reserved(std::string_view name) {
  // The stem ends at the first dot, not the last, so "NUL.tar.gz" is judged as "NUL". A name
  // without a dot is all stem.
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  // Trailing White_Space scalars go; a byte that is not UTF-8 counts as a character.
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < stem.size();) {
    const auto scalar = utf8::scalar_at(stem, pos);
    const std::size_t length = scalar ? scalar->length : 1;
    if (!scalar || !u_hasBinaryProperty(static_cast<UChar32>(scalar->value), UCHAR_WHITE_SPACE)) {
      // Advances only past characters that are not white space, so inner spaces survive and
      // trailing ones drop: the stem "com3 " ends with kept at 4.
      kept = pos + length;
    }
    pos += length;
  }
  stem = stem.substr(0, kept);
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // The length test comes first so that upper[3] exists, and it also lets "LPT10" through.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

Result<std::string, FileErrorReason> check_name(std::string_view name) {
  const Err bad(FileErrorReason::BadName);
  if (!utf8::valid(name)) return bad;
  // The checks below see the composed form, because that is the name returned. Validation has to
  // come before this call.
  std::string normal = to_nfc(name);
  // The limit counts composed bytes: "e" plus U+0301 is three bytes as sent but counts as two. The
  // empty test here also protects ends_badly further down.
  if (normal.empty() || normal.size() > kMaxNameBytes) return bad;
  if (normal == "." || normal == "..") return bad;
  if (!clean(normal, kForbiddenInNames) || ends_badly(normal)) return bad;
  // Refusing the suffix keeps finished files from looking like partial ones to part_key. It is
  // matched case-sensitively.
  if (normal.ends_with(kPartSuffix) || reserved(normal)) return bad;
  return normal;
}

bool plain_part(std::string_view part) {
  // Emptiness is tested first because ends_badly reads the last character.
  if (part.empty() || part == "." || part == "..") return false;
  return !ends_badly(part) && clean(part, kForbiddenInParts);
}

Result<std::vector<std::string>, FileErrorReason> check_path(std::string_view path) {
  const Err bad(FileErrorReason::BadName);
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  if (path.size() > kMaxPathBytes) return bad;
  // Splits at each "/" and keeps empty pieces, so a leading, doubled or trailing slash produces an
  // empty part that plain_part refuses. An absolute path fails this way on its first part.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.emplace_back(path.substr(start, end - start));
    if (parts.size() > kMaxPathParts || !plain_part(parts.back())) return bad;
    if (end == path.size()) break;
    start = end + 1;
  }
  return parts;
}

Fd open_dir(const fs::path& folder) { return Fd(::open(folder.c_str(), kDirOpenFlags)); }

bool names_one_entry(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

Fd open_dir_at(int dir, const std::string& name) {
  if (!names_one_entry(name)) return Fd();
  // With O_NOFOLLOW the open fails if the name is a link. The name ".." passes names_one_entry, so
  // staying below dir relies on the parts having gone through plain_part.
  return Fd(::openat(dir, name.c_str(), kDirOpenFlags | O_NOFOLLOW));
}

std::optional<Meta> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (!names_one_entry(name)) return std::nullopt;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return meta_of(st);
}

// closedir also closes the stream's descriptor, so a duplicate is used to leave the caller's open.
// A duplicate shares the read position with the original; without the rewind, a second walk over
// the same dir would start where the first one stopped.
bool walk(int dir, const std::function<bool(const std::string& name)>& visit) {
  // The stream gets a descriptor of its own and starts at the folder's first entry.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* stream = ::fdopendir(own);
  // Until fdopendir succeeds the duplicate still belongs to this function and has to be closed
  // here; afterwards closedir does it.
  if (stream == nullptr) {
    ::close(own);
    return false;
  }
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name)) break;
  }
  ::closedir(stream);
  return true;
}

std::optional<Entry> exact_entry(int dir, std::string_view name) {
  if (!utf8::valid(name)) return std::nullopt;
  const std::string wanted = to_nfc(name);
  std::optional<Entry> found;
  // The visitor returns true to go on. If two entries share one NFC form, the first whose metadata
  // can be read wins; one that cannot be read, perhaps just deleted, does not end the search.
  walk(dir, [&](const std::string& entry) {
    if (!utf8::valid(entry) || to_nfc(entry) != wanted) return true;
    if (auto meta = stat_at(dir, entry)) {
      found = Entry{entry, *meta};
      return false;
    }
    return true;
  });
  return found;
}

std::optional<Entry> exact_entry(const fs::path& dir, std::string_view name) {
  // The descriptor must outlive the call below, which borrows it for both the walk and the stat.
  const Fd folder = open_dir(dir);
  if (!folder) return std::nullopt;
  return exact_entry(folder.get(), name);
}

std::optional<std::string> wire_name(std::string name) {
  if (!utf8::valid(name)) return std::nullopt;
  if (is_nfc(name)) return name;
  return to_nfc(name);
}

bool resume_key(std::string_view key) {
  if (key.size() < kMinResumeKeyChars || key.size() > kMaxResumeKeyChars) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string_view> part_key(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return std::nullopt;
  const std::string_view before = name.substr(0, name.size() - kPartSuffix.size());
  // A resume key cannot contain a dot, so the last dot marks where it starts: ".report.old.KEY"
  // gives "KEY" although the file name has a dot of its own.
  const std::size_t dot = before.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view key = before.substr(dot + 1);
  if (!resume_key(key)) return std::nullopt;
  return key;
}

bool shortcut(std::string_view name) {
  // Without this, the subtraction below would wrap around for a name shorter than the suffix and
  // substr would throw.
  if (name.size() < kShortcutSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kShortcutSuffix.size());
  return std::equal(tail.begin(), tail.end(), kShortcutSuffix.begin(),
                    [](char a, char b) { return ascii_upper(a) == ascii_upper(b); });
}

FileErrorReason write_error(const std::error_code& failure) {
  // The number is an errno value only in these two categories; an equal number from another
  // category means something else and maps to Io.
  const bool os = failure.category() == std::generic_category() ||
                  failure.category() == std::system_category();
  if (os && (failure.value() == ENOSPC || failure.value() == EDQUOT)) return FileErrorReason::DiskFull;
  return FileErrorReason::Io;
}

std::string path_key(const fs::path& path) {
  std::string key = lower_case(path.native());
  // Backslashes are turned before trimming so that a trailing one goes too: "C:\Dir\" becomes
  // "c:\dir\", then "c:/dir/", then "c:/dir".
  std::replace(key.begin(), key.end(), '\\', '/');
  const std::size_t kept = key.find_last_not_of('/');
  if (kept == std::string::npos) return key;
  key.resize(kept + 1);
  return key;
}

bool under(const fs::path& path, const fs::path& folder) {
  const std::string inner = path_key(path);
  std::string outer = path_key(folder);
  if (inner == outer) return true;
  // The added separator stops a sibling from matching by prefix: "/users/a/docs2" starts with
  // "/users/a/docs" but not with "/users/a/docs/".
  if (!outer.ends_with('/')) outer.push_back('/');  // only "/" already ends with one
  return inner.starts_with(outer);
}

std::vector<Root> custom_roots(const std::vector<std::string>& folders) {
  std::vector<Root> roots;
  std::vector<std::string> taken;  // the lower-cased keys made so far
  for (const std::string& folder : folders) {
    const std::string base = std::string(kFolderKeyPrefix) + lossy(folder_name(folder));
    std::string key = base;
    // Counting restarts at 2 for each folder and builds on base, so suffixes do not pile up as
    // "(2) (3)".
    for (int n = 2; std::find(taken.begin(), taken.end(), lower_case(key)) != taken.end(); ++n) {
      key = base + " (" + std::to_string(n) + ")";
    }
    // Has to run before key is moved into the root. The list holds the lower-cased form for
    // comparing, while the root keeps the original case.
    taken.push_back(lower_case(key));
    roots.emplace_back(std::move(key), fs::path(folder));
  }
  return roots;
}

std::vector<Root> offered_roots(std::vector<Root> roots, BrowseGate& gate) {
  std::erase_if(roots, [&gate](const Root& root) { return !gate.allows(root.second); });
  return roots;
}

Result<std::string, std::string> check_new_browse_folder(const fs::path& folder,
                                                         const std::vector<std::string>& current,
                                                         const std::vector<fs::path>& system,
                                                         const std::optional<fs::path>& disk_root) {
  if (current.size() >= kMaxBrowseFolders) return Err(std::string(kTooManyFolders));
  // Folds "." and ".." textually, so "/Docs/../System" is recognized as lying in "/System".
  const fs::path normal = folder.lexically_normal();
  const bool in_system = std::any_of(system.begin(), system.end(),
                                     [&normal](const fs::path& inside) { return under(normal, inside); });
  // Answered before the disk is consulted, so a missing path inside a system folder still gets
  // this message.
  if (in_system) return Err(std::string(kSystemFolder));
  std::error_code error;
  // The error_code overload reports an unreadable path as false instead of throwing.
  if (!fs::is_directory(folder, error)) return Err(std::string(kNoSuchFolder));
  const std::string key = path_key(folder);
  if (disk_root && key == path_key(*disk_root)) return Err(std::string(kWholeDisk));
  const bool known = std::any_of(current.begin(), current.end(),
                                 [&key](const std::string& other) { return path_key(other) == key; });
  if (known) return Err(std::string(kAlreadyAdded));
  return lossy(folder.native());
}

}  // namespace quillmere::files
