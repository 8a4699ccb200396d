#include "member_policy.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/path.h"

namespace qv::tool {

namespace {

// The components of a member's path; nullopt, with why, when it may not be unpacked.
std::optional<std::vector<std::string>> memberComponents(const std::string& name, std::string& why) {
  if (name.empty()) {
    why = "has no name";
    return std::nullopt;
  }
  if (name[0] == '/') {
    why = "has an absolute path";
    return std::nullopt;
  }
  std::vector<std::string> parts = relativeComponents(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    why = "has a \"..\" component";
    return std::nullopt;
  }
  return parts;
}

bool plainName(const std::string& c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

std::vector<std::string> relativeComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (std::string_view c : base::splitPath(path))
    if (c != ".") parts.emplace_back(c);
  return parts;
}

std::string joinComponents(const std::vector<std::string>& parts, size_t count) {
  // Appended in place: an archive may nest a thousand folders, and every member's path is joined.
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

MemberPlan planMember(const MemberHeader& header) {
  MemberPlan plan;
  auto refuse = [&](std::string why) {
    plan.action = MemberAction::refuse;
    plan.why = std::move(why);
    return plan;
  };
  std::string why;
  auto parts = memberComponents(header.name, why);
  if (!parts) return refuse(why);
  plan.parts = std::move(*parts);
  if (plan.parts.empty()) {
    plan.action = MemberAction::skip;
    return plan;
  }
  plan.rel = joinComponents(plan.parts, plan.parts.size());
  const mode_t type = header.type;
  const bool hardlink = header.hardlink.has_value();
  if (!hardlink && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return refuse("is a device, pipe or socket");
  // Every member is charged what it declares, whether it is written, skipped or sparse.
  plan.declared = header.sized && header.size > 0 ? uint64_t(header.size) : 0;

  // AppleDouble metadata becomes attributes of the item it describes.
  const bool underMacosx = plan.parts[0] == "__MACOSX";
  const std::string& last = plan.parts.back();
  const bool dotUnderscore = last.size() > 2 && last.compare(0, 2, "._") == 0;
  const bool plainFile = type == S_IFREG && !hardlink;
  if (underMacosx || (dotUnderscore && plainFile)) {
    plan.readData = plainFile && dotUnderscore && header.sized && plan.declared <= kMaxAppleDouble;
    // Outside __MACOSX only what is read can turn out to be metadata; the rest is a file as any.
    if (underMacosx || plan.readData) {
      plan.action = underMacosx ? MemberAction::metadata : MemberAction::maybeMetadata;
      std::vector<std::string> target(plan.parts.begin() + (underMacosx ? 1 : 0), plan.parts.end());
      if (!dotUnderscore || target.empty()) return plan;
      target.back() = target.back().substr(2);
      // "._." and "._.." describe the folder itself or the one above it: never set.
      if (plainName(target.back())) plan.attributesOf = std::move(target);
      return plan;
    }
  }

  if (hardlink) {
    auto target = memberComponents(*header.hardlink, plan.linkWhy);
    if (target && target->empty()) plan.linkWhy = "has no target";
    if (target && !target->empty()) plan.linkTarget = std::move(*target);
  }
  plan.withData = (type == S_IFREG || hardlink) && (!header.sized || plan.declared > 0);
  plan.mayDefer = plainFile && header.sized && plan.declared > 0;
  return plan;
}

}  // namespace qv::tool
