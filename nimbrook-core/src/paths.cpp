#include "nimbrook_core/paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace nimbrook_core::paths {
namespace {

// A path split the way the platform splits it: an optional root, then the parts between
// separators, with repeated separators and non-leading "." parts dropped.
struct Parts {
  bool absolute = false;
  std::vector<std::string> names;

  static Parts of(std::string_view text) {
    Parts p;
    p.absolute = !text.empty() && text.front() == '/';
    bool first = true;
    std::size_t i = 0;
    while (i <= text.size()) {
      std::size_t j = text.find('/', i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view part = text.substr(i, j - i);
      i = j + 1;
      if (part.empty()) continue;
      // Only a leading "." of a relative path is a component of its own.
      if (!(part == "." && !(first && !p.absolute))) p.names.emplace_back(part);
      first = false;
    }
    return p;
  }

  std::string text() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.push_back('/');
      out += names[i];
    }
    return out;
  }
};

bool exists_following_links(const std::string& text) {
  struct stat st {};
  return ::stat(text.c_str(), &st) == 0;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (which excludes overlong forms,
    // surrogates and values above U+10FFFF); later continuation bytes are 80..BF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    // Count the bytes that continue the sequence validly; a sequence cut short (the maximal
    // invalid prefix) becomes one replacement character, as does a byte that starts nothing.
    std::size_t matched = 1;
    while (matched < len && i + matched < s.size()) {
      auto d = static_cast<unsigned char>(s[i + matched]);
      if (matched == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
      ++matched;
    }
    if (len > 0 && matched == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += matched;
  }
  return out;
}

fs::path lexical_normalize(const fs::path& path) {
  Parts in = Parts::of(path.native());
  Parts out;
  out.absolute = in.absolute;
  for (const auto& name : in.names) {
    if (name == ".") continue;
    if (name == "..") {
      if (!out.names.empty()) out.names.pop_back();
      continue;
    }
    out.names.push_back(name);
  }
  return fs::path(out.text());
}

Result<fs::path> canonical_resolve(const fs::path& path) {
  Parts work = Parts::of(path.native());
  std::vector<std::string> trailing;
  for (;;) {
    const std::string text = work.text();
    if (exists_following_links(text)) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr),
                                                       &std::free);
      if (!real) return fail(ArtifactStoreError::from_errno(errno));
      fs::path out(real.get());
      for (auto it = trailing.rbegin(); it != trailing.rend(); ++it) out /= *it;
      return lexical_normalize(out);
    }
    if (work.names.empty() || work.names.back() == ".." || work.names.back() == ".") break;
    trailing.push_back(work.names.back());
    work.names.pop_back();
    if (work.names.empty() && !work.absolute) {
      // The parent of a single relative name is the empty path, which never exists.
      break;
    }
  }
  return lexical_normalize(path);
}

Result<fs::path> resolve_within(const fs::path& root, const fs::path& candidate) {
  // An empty root is the current directory. Resolving both from "." keeps it absolute like
  // any existing root (the empty path itself never exists, so it would otherwise stay empty,
  // refuse every existing file below it and admit every absolute path).
  const bool from_cwd = root.empty();
  auto root_c = canonical_resolve(from_cwd ? fs::path(".") : root);
  if (!root_c) return root_c;
  auto cand_c = canonical_resolve(from_cwd && candidate.is_relative() ? "." / candidate
                                                                       : candidate);
  if (!cand_c) return cand_c;
  Parts r = Parts::of(root_c->native());
  Parts c = Parts::of(cand_c->native());
  bool inside = r.absolute == c.absolute && c.names.size() >= r.names.size();
  for (std::size_t i = 0; inside && i < r.names.size(); ++i) inside = r.names[i] == c.names[i];
  if (inside) return cand_c;
  return fail(ArtifactStoreError::integrity("path " + quote(candidate.native()) +
                                            " escapes store root " + quote(root_c->native())));
}

std::string canonical_identity(std::string_view path_text) {
  fs::path p{std::string(path_text)};
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return lossy_utf8(path_text);
    p = cwd / p;
  }
  auto resolved = canonical_resolve(p);
  if (!resolved) return lossy_utf8(path_text);
  return lossy_utf8(resolved->native());
}

}  // namespace nimbrook_core::paths
