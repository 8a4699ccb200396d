// display: what each signature says, as text lines or one JSON object per item.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/base64.h"
#include "codesign/codeobject.h"
#include "codesign/describe.h"
#include "codesign/proplist.h"
#include "codesign/status.h"
#include "commands.h"
#include "bundle_version.h"
#include "output.h"
#include "package.h"
#include "policy.h"
#include "preflight.h"
#include "targets.h"

namespace qv::tool {

using namespace qv::cs;

namespace {

// Lower-case hex with no "0x"; callers that want the prefix add it. Eight hex digits and the NUL
// fit the buffer.
std::string versionHex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// A property list as JSON: dictionaries as objects, dates as ISO 8601 text, data as base64 text.
Json plistJson(plist_t node, int depth = 0) {
  // Past 64 levels a value becomes null instead of recursing further, so a deeply nested list
  // cannot exhaust the stack.
  if (!node || depth > 64) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json o = Json::object();
      // A repeated key overwrites the earlier one, so the last value read wins.
      forEachEntry(node, [&](const std::string& key, plist_t value) { o[key] = plistJson(value, depth + 1); });
      return o;
    }
    case PLIST_ARRAY: {
      Json a = Json::array();
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
        a.push_back(plistJson(plist_array_get_item(node, i), depth + 1));
      return a;
    }
    case PLIST_BOOLEAN:
      return isTrue(node);
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING:
      return stringValue(node);
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return isoTime(time_t(sec) + 978307200);  // property list dates count from 2001
    }
    case PLIST_DATA: {
      // Binary data cannot go into JSON text as it is, so it is base64-encoded.
      return base::base64Encode(dataValue(node));
    }
    default:
      return nullptr;
  }
}

Json entitlementsJson(const std::optional<std::string>& xml) {
  if (!xml) return nullptr;
  PlistPtr dict = parseDictionary(std::span(reinterpret_cast<const uint8_t*>(xml->data()), xml->size()));
  // XML that does not parse as a dictionary gives null, the same as no entitlements at all.
  return dict ? plistJson(dict.get()) : Json(nullptr);
}

// Each slice's build as its load commands record it, by architecture; nothing for code that is not
// Mach-O.
std::vector<SliceFacts> buildsOf(const SignatureFacts& f) {
  try {
    return sliceFacts(f.mainExecutable);
  } catch (const std::exception&) {
    // With an empty list, buildOf finds nothing, so platform, minOS and sdk all come out null.
    return {};
  }
}

const SliceFacts* buildOf(const std::vector<SliceFacts>& builds, const ArchitectureFacts& a) {
  for (const SliceFacts& s : builds)
    if (s.cputype == a.cputype && (s.cpusubtype & 0xffffff) == (a.cpusubtype & 0xffffff)) return &s;
  // When nothing matches, a lone build is still used, so single-slice code gets its build facts
  // even when the cpu fields disagree.
  return builds.size() == 1 ? &builds.front() : nullptr;
}

// Null when the load commands give no such version.
Json encodedVersion(const std::optional<uint32_t>& v) { return v ? Json(versionText(*v)) : Json(nullptr); }

// Nested code inside nested code is shown to this depth: real bundles nest three or four levels,
// and a bound keeps a bundle built to nest without end from making the report endless.
constexpr int kMaxNestedDepth = 16;

// Who signed the code: the leaf certificate's name, "adhoc", or nothing for unsigned code.
Json signerJson(const SignatureFacts& f) {
  const ArchitectureFacts& a = f.primary();
  // A CMS signature whose certificate chain gave no names is reported as "unknown" rather than
  // unsigned.
  if (a.signature == SignatureKind::cms) return a.authorities.empty() ? Json("unknown") : Json(a.authorities.front());
  if (a.signature == SignatureKind::adhoc) return "adhoc";
  return nullptr;
}

// The nested code the seal names, as a tree: each item's path (relative to the code that nests it),
// kind and signer, then the code it nests in turn. Describing reads no code pages, so the whole tree costs little. An item that
// cannot be read says why, in place.
Json nestedJson(const SignatureFacts& f, int depth) {
  Json out = Json::array();
  // At the bound the array is empty, which looks the same as code that nests nothing.
  if (depth >= kMaxNestedDepth) return out;
  for (const std::string& rel : f.nested) {
    // The seal's paths are relative to the nesting code, so each is joined to f.path before it is
    // described.
    const std::string full = f.path + "/" + rel;
    Json node;
    node["path"] = rel;
    try {
      const SignatureFacts inner = describeCode(full);
      node["kind"] = codeKind(inner);
      node["identifier"] = inner.isSigned() ? Json(inner.primary().identifier) : Json(nullptr);
      node["signer"] = signerJson(inner);
      node["nested"] = nestedJson(inner, depth + 1);
    } catch (const std::exception& e) {
      // A failure is caught per item, so one unreadable item does not lose the rest of the tree.
      // Such a node carries only path and error.
      node["error"] = describeVerdict(statusOf(e));
    }
    out.push_back(std::move(node));
  }
  return out;
}

// The same tree as text, one line per item, indented by depth under a "Nested code:" heading.
std::string nestedText(const Json& nodes, int depth = 0) {
  std::string out;
  // The heading is printed once, at the top level, and only when there is at least one item.
  if (depth == 0 && !nodes.empty()) out += "Nested code:\n";
  // Two spaces per level, starting at two: depth 0 is indented by 2, depth 1 by 4.
  const std::string indent(size_t(depth + 1) * 2, ' ');
  for (const Json& node : nodes) {
    out += indent + escapeText(node["path"].get<std::string>());
    // Error nodes have no kind, signer or nested field, so they must be handled before those
    // fields are read.
    if (node.contains("error")) {
      out += ": " + node["error"].get<std::string>() + "\n";
      continue;
    }
    // Unsigned nested code has a null signer, printed as "none".
    out += " kind=" + node["kind"].get<std::string>() + " signer=" +
           (node["signer"].is_null() ? std::string("none") : escapeText(node["signer"].get<std::string>())) + "\n";
    out += nestedText(node["nested"], depth + 1);
  }
  return out;
}

Json factsJson(const SignatureFacts& f, const Target& t, const DisplayArgs& args) {
  const ArchitectureFacts& primary = f.primary();
  // Both read from disk again, from the bundle path and from the main executable, apart from
  // describeCode.
  const BundleVersions versions = bundleVersions(f.path);
  const std::vector<SliceFacts> builds = buildsOf(f);
  Json j;
  j["path"] = t.shown;
  j["identifier"] = primary.signed_() ? Json(primary.identifier) : Json(nullptr);
  j["version"] = versions.version ? Json(*versions.version) : Json(nullptr);
  j["shortVersion"] = versions.shortVersion ? Json(*versions.shortVersion) : Json(nullptr);
  j["format"] = f.format;
  // Only containers get a "signed" field, because for them being unsigned is an accepted outcome
  // (runDisplay skips them).
  if (t.container) j["signed"] = f.isSigned();
  j["mainExecutable"] = shownPath(f.mainExecutable, t);
  j["teamIdentifier"] = primary.teamID.empty() ? Json(nullptr) : Json(primary.teamID);
  Json archs = Json::array();
  for (const ArchitectureFacts& a : f.architectures) {
    Json x;
    x["cpu"] = a.cpu.empty() ? Json(nullptr) : Json(a.cpu);
    x["identifier"] = a.signed_() ? Json(a.identifier) : Json(nullptr);
    const SliceFacts* build = buildOf(builds, a);
    x["platform"] = build && build->platform ? Json(platformName(*build->platform)) : Json(nullptr);
    x["minOS"] = build ? encodedVersion(build->minOS) : Json(nullptr);
    x["sdk"] = build ? encodedVersion(build->sdk) : Json(nullptr);
    // The cdhash of the CodeDirectory that drives validation, whole as codeDirectories[] lists it;
    // tickets and codesign's text list its first 20 bytes.
    x["cdhash"] = a.signed_() ? Json(toHex(a.codeDirectories[a.best].cdhash)) : Json(nullptr);
    x["cdhashTruncated"] = a.signed_() ? Json(toHex(a.cdhash20())) : Json(nullptr);
    Json cds = Json::array();
    for (const CodeDirectoryFacts& cd : a.codeDirectories) {
      Json c;
      c["version"] = "0x" + versionHex(cd.version);
      c["hashType"] = hashTypeName(cd.hashType);
      c["flags"] = codeDirectoryFlagList(cd.flags);
      c["pageSize"] = cd.pageSize;
      c["codeSlots"] = cd.codeSlots;
      c["specialSlots"] = cd.specialSlots;
      // A CodeDirectory whose hash could not be computed gets null instead of an empty string.
      c["cdhash"] = cd.cdhash.empty() ? Json(nullptr) : Json(toHex(cd.cdhash));
      cds.push_back(std::move(c));
    }
    x["codeDirectories"] = std::move(cds);
    x["signature"] = a.signature == SignatureKind::cms ? "cms" : a.signature == SignatureKind::adhoc ? "adhoc" : "none";
    x["authorities"] = a.authorities;
    x["certificates"] = certificatesJson(a.certificates);
    x["signingTime"] = timeOrNull(a.signingTime);
    x["timestamp"] = timeOrNull(a.timestamp);
    x["entitlements"] = entitlementsJson(a.entitlementsXml);
    // The parsed entitlements are always present; the raw XML appears only on request.
    if (args.entitlements) x["entitlementsXml"] = a.entitlementsXml ? Json(*a.entitlementsXml) : Json(nullptr);
    x["designatedRequirement"] = a.designatedRequirement ? Json(*a.designatedRequirement) : Json(nullptr);
    if (args.requirements) {
      Json reqs = Json::array();
      for (const InternalRequirement& r : a.requirements)
        reqs.push_back({{"type", requirementTypeName(r.type)}, {"text", r.text}});
      x["requirements"] = std::move(reqs);
    }
    archs.push_back(std::move(x));
  }
  j["architectures"] = std::move(archs);
  if (f.sealedResources)
    j["sealedResources"] = {{"version", f.sealedResources->version},
                            {"rules", f.sealedResources->rules},
                            {"files", f.sealedResources->files}};
  else
    j["sealedResources"] = nullptr;
  j["notarizationTicket"] = ticketJson(f.notarizationTicket, true);
  j["nested"] = nestedJson(f, 0);
  return j;
}

std::string factsText(const SignatureFacts& f, const Target& t, const DisplayArgs& a) {
  const ArchitectureFacts& primary = f.primary();
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line("Executable=" + escapeText(shownPath(f.mainExecutable, t)));
  if (primary.signed_()) line("Identifier=" + escapeText(primary.identifier));
  line("Format=" + escapeText(f.format));
  for (const ArchitectureFacts& arch : f.architectures) {
    // A thin binary prints no Architecture line, so its text stays one flat block.
    if (!arch.cpu.empty() && f.architectures.size() > 1) line("Architecture=" + arch.cpu);
    if (!arch.signed_()) {
      line("Signature=none");
      continue;
    }
    // arch.best selects the CodeDirectory whose header, hash type and cdhash head the text.
    const CodeDirectoryFacts& best = arch.codeDirectories[arch.best];
    line("CodeDirectory v=" + versionHex(best.version) + " size=" + std::to_string(best.size) + " flags=0x" +
         versionHex(best.flags) + "(" + codeDirectoryFlagNames(best.flags) +
         ") hashes=" + std::to_string(best.codeSlots) + "+" + std::to_string(best.specialSlots) + " location=embedded");
    line("Hash type=" + hashTypeName(best.hashType) + " size=" + std::to_string(unsigned(best.hashSize)));
    std::vector<const CodeDirectoryFacts*> byType;
    for (const CodeDirectoryFacts& cd : arch.codeDirectories) byType.push_back(&cd);
    // Sorted by hash type so the CandidateCDHash lines come out in a fixed order whatever order
    // the signature stores them in. Hashes shorter than 20 bytes are left out, and the rest are
    // cut to 20.
    std::sort(byType.begin(), byType.end(), [](auto* x, auto* y) { return x->hashType < y->hashType; });
    for (const CodeDirectoryFacts* cd : byType)
      if (cd->cdhash.size() >= 20)
        line("CandidateCDHash " + hashTypeName(cd->hashType) + "=" + toHex(std::span(cd->cdhash).first(20)));
    line("CDHash=" + toHex(arch.cdhash20()));
    if (arch.signature == SignatureKind::adhoc)
      line("Signature=adhoc");
    else if (arch.signature == SignatureKind::cms)
      line("Signature size=" + std::to_string(arch.signatureSize));
    else
      line("Signature=none");
    for (const std::string& name : arch.authorities) line("Authority=" + escapeText(name));
    out += certificatesText(arch.certificates);
    // A timestamp wins over the signing time; only one of the two is ever printed.
    if (arch.timestamp)
      line("Timestamp=" + isoTime(*arch.timestamp));
    else if (arch.signingTime)
      line("Signed Time=" + isoTime(*arch.signingTime));
  }
  // Without a count, the Info.plist is reported as not bound.
  if (f.infoPlistEntries)
    line("Info.plist entries=" + std::to_string(*f.infoPlistEntries));
  else
    line("Info.plist=not bound");
  line("TeamIdentifier=" + (primary.teamID.empty() ? std::string("not set") : escapeText(primary.teamID)));
  if (f.sealedResources)
    line("Sealed Resources version=" + std::to_string(f.sealedResources->version) +
         " rules=" + std::to_string(f.sealedResources->rules) + " files=" + std::to_string(f.sealedResources->files));
  else
    line("Sealed Resources=none");
  line("Notarization Ticket=" + ticketStateText(f.notarizationTicket.state()));
  const BundleVersions versions = bundleVersions(f.path);
  if (versions.version) line("CFBundleVersion=" + escapeText(*versions.version));
  if (versions.shortVersion) line("CFBundleShortVersionString=" + escapeText(*versions.shortVersion));
  const std::vector<SliceFacts> builds = buildsOf(f);
  for (const ArchitectureFacts& arch : f.architectures) {
    const SliceFacts* build = buildOf(builds, arch);
    if (!build || !build->platform) continue;
    std::string text = "Build " + (arch.cpu.empty() ? std::string("code") : arch.cpu) +
                       " platform=" + platformName(*build->platform);
    if (build->minOS) text += " minos=" + versionText(*build->minOS);
    if (build->sdk) text += " sdk=" + versionText(*build->sdk);
    // A slice's identifier is printed only when it differs from the primary one.
    if (arch.signed_() && arch.identifier != primary.identifier) text += " identifier=" + escapeText(arch.identifier);
    line(text);
  }
  // Whether the requirement set exists decides the line; the count is how many requirements were
  // parsed from it.
  if (primary.requirementSetSize)
    line("Internal requirements count=" + std::to_string(primary.requirements.size()) +
         " size=" + std::to_string(*primary.requirementSetSize));
  else
    line("Internal requirements=none");
  // An implicit designated requirement is printed after "# ", marking it as derived, not stored.
  if (primary.designatedRequirement)
    line((primary.designatedImplicit ? "# designated => " : "designated => ") +
         escapeText(*primary.designatedRequirement));
  // The designated requirement is left out here because it was printed just above.
  if (a.requirements)
    for (const InternalRequirement& r : primary.requirements)
      if (r.type != reqtype::kDesignated) line(requirementTypeName(r.type) + " => " + escapeText(r.text));
  // The text tree is rendered from the same JSON walk, so text and JSON output list the same
  // items.
  out += nestedText(nestedJson(f, 0));
  if (a.entitlements && primary.entitlementsXml) {
    // The XML as signed: its own lines are the point of asking for it.
    out += *primary.entitlementsXml;
    // Adds a final newline only when the XML lacks one, so the next output starts on its own line;
    // empty XML adds nothing.
    if (!primary.entitlementsXml->empty() && primary.entitlementsXml->back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace

int runDisplay(const DisplayArgs& args) {
  // Packages go to displayPackage through the reporter instead of through the per-target function
  // below.
  Reporter report{args.json, args.verbose, [&](const std::string& shown, const PackageFacts& facts) {
                    return displayPackage(shown, facts, args);
                  }};
  // Each target yields an Outcome; the tally counts them and turns them into the summary and exit
  // status.
  Tally tally = forEachTarget(args.paths, args.limits, report, [&](const Target& t) {
    SignatureFacts facts;
    try {
      facts = describeCode(t.real);
    } catch (const std::exception& e) {
      std::string detail;
      const OSStatus s = statusOf(e, &detail);
      struct stat st {};
      // A system error on an existing file that is neither a folder nor a bundle's main executable
      // is a plain file error, not a signature verdict. For example, a status of errnoBase plus
      // EACCES is reported as "Permission denied" with Outcome::error.
      if (s > err::errnoBase && ::stat(t.real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          !bundleOfMainExecutable(t.real)) {
        report.error(t.shown, std::strerror(s - err::errnoBase));
        return Outcome::error;
      }
      // Any other failure is a verdict. In JSON mode it also gets a record on standard output, so
      // every item there has a line.
      writeErr(escapeText(t.shown) + ": " + describeVerdict(s) + ": " + escapeText(detail));
      if (args.json)
        writeOut(
            jsonText(Json{{"path", t.shown}, {"status", s}, {"description", describeVerdict(s)}, {"detail", detail}}) +
            "\n");
      return Outcome::invalid;
    }
    // The report is written before the signed check, so unsigned code still gets its full
    // description.
    writeOut(args.json ? jsonText(factsJson(facts, t, args)) + "\n" : factsText(facts, t, args));
    // An image need not be signed: saying so is all there is to say.
    if (t.container && !facts.isSigned()) return Outcome::skipped;
    // Outside containers, unsigned code is a failure, reported on standard error.
    if (!facts.isSigned()) {
      writeErr(escapeText(t.shown) + ": " + describeVerdict(err::unsigned_));
      return Outcome::invalid;
    }
    return Outcome::valid;
  });
  // A single item gets no summary line.
  if (tally.items() > 1) writeErr(tally.summary());
  return tally.exitStatus();
}

}  // namespace qv::tool
