/*
 * Gathers what a signature claims about code on disk, for reports, without judging it.
 * describeCode stats the path and sends disk images to their own path. Otherwise it opens the file
 * or bundle through openDescribed, and collects each slice's CodeDirectories, signer chain,
 * entitlements and requirements through describeSlice. Bundles with a Contents folder also get
 * their stapled ticket. Designated requirements come last, since an ad hoc one names the cdhashes
 * of every slice. Certificate chains travel beside the facts, one per slice in slice order, so
 * addDesignatedRequirements can index them by architecture.
 */
#include "codesign/describe.h"

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "codesign/blobs.h"
#include "codesign/bundle.h"
#include "codesign/cms.h"
#include "codesign/cms_internal.h"
#include "codesign/cms_ossl.h"
#include "codesign/codeobject.h"
#include "codesign/diskimage.h"
#include "codesign/macho.h"
#include "codesign/proplist.h"
#include "codesign/rep.h"
#include "codesign/requirement.h"
#include "codesign/resource_directory.h"
#include "codesign/staticcode.h"

namespace qv::cs {

namespace {

using cms_detail::asn1Time;

// A certificate without a common name is named by its whole subject.
std::string commonName(X509* cert) {
  // firstSubjectValue gives an empty string when the subject has no common name, which selects the
  // fallback below.
  std::string cn = cms_detail::firstSubjectValue(cert, NID_commonName);
  if (!cn.empty()) return cn;
  // X509_NAME_oneline cuts a longer subject to fit the 512 bytes and always terminates it.
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

// The first value of a signed attribute as a time. A missing attribute arrives here as null and
// gives no time.
std::optional<time_t> attributeTime(X509_ATTRIBUTE* attr) {
  if (!attr) return std::nullopt;
  ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!v) return std::nullopt;
  // Both ASN.1 time forms are accepted; either one is reached through the same string pointer of
  // the union.
  if (v->type == V_ASN1_UTCTIME || v->type == V_ASN1_GENERALIZEDTIME) return asn1Time(v->value.utctime);
  return std::nullopt;
}

// The genTime of an RFC 3161 token in the signer's unsigned attributes.
std::optional<time_t> timestampTime(CMS_SignerInfo* si) {
  // The 1 makes OpenSSL accept only the dotted numeric form. The Ptr frees the object on every
  // return path.
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1));
  // Only the first such attribute is read; any later ones are ignored.
  int idx = CMS_unsigned_get_attr_by_OBJ(si, oid.get(), -1);
  if (idx < 0) return std::nullopt;
  ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
  // The token is a DER SEQUENCE holding a CMS ContentInfo; any other type means no timestamp.
  if (!v || v->type != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* p = v->value.sequence->data;
  ossl::CmsPtr token(d2i_CMS_ContentInfo(nullptr, &p, v->value.sequence->length));
  if (!token) return std::nullopt;
  // The token's encapsulated content is the TSTInfo DER. Absent content gives no time rather than
  // an error, and so does every other failure on the way here.
  ASN1_OCTET_STRING** content = CMS_get0_content(token.get());
  if (!content || !*content) return std::nullopt;
  p = (*content)->data;
  ossl::Ptr<TS_TST_INFO, TS_TST_INFO_free> info(d2i_TS_TST_INFO(nullptr, &p, (*content)->length));
  if (!info) return std::nullopt;
  return asn1Time(TS_TST_INFO_get_time(info.get()));
}

// authorities[i] is the display name of chain[i], so both lists always have the same length.
struct CmsFacts {
  std::vector<Bytes> chain;  // DER, leaf first, as far as the certificates in the signature reach
  std::vector<std::string> authorities;
  std::optional<time_t> signingTime, timestamp;
};

// Reads the signer's chain and times without judging them: a broken signature still shows who
// claims to have made it.
CmsFacts readCms(std::span<const uint8_t> der) {
  ossl::ClearErrorsOnExit clear;
  CmsFacts out;
  const unsigned char* p = der.data();
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // Anything other than SignedData yields empty facts, not an error.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return out;
  ossl::CertStack certs(CMS_get1_certs(cms.get()));
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  // Only the first signer is described.
  if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return out;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
  // The times are read before the chain, so a signature that carries no certificates still shows
  // them.
  out.signingTime = attributeTime(CMS_signed_get_attr(si, CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1)));
  out.timestamp = timestampTime(si);
  if (!certs) return out;
  const int n = sk_X509_num(certs.get());
  X509* current = nullptr;
  // The leaf is the first embedded certificate that matches the signer's identifier. With no match
  // the chain stays empty.
  for (int i = 0; i < n && !current; ++i)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) current = sk_X509_value(certs.get(), i);
  std::set<X509*> seen;
  // The seen set stops cycles: if A names B as issuer and B names A, the walk records A and B,
  // then fails to insert A again and stops.
  while (current && seen.insert(current).second) {
    out.chain.push_back(ossl::certDer(current));
    out.authorities.push_back(commonName(current));
    // A certificate whose subject equals its issuer ends the chain as its root.
    if (X509_NAME_cmp(X509_get_subject_name(current), X509_get_issuer_name(current)) == 0) break;
    X509* parent = nullptr;
    // The parent is the first certificate whose subject equals the current issuer name. Signatures
    // are not checked, in keeping with reading without judging.
    for (int i = 0; i < n && !parent; ++i) {
      X509* c = sk_X509_value(certs.get(), i);
      if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(current)) == 0) parent = c;
    }
    current = parent;
  }
  return out;
}

// False also when the DER does not parse or the OID text is not numeric.
bool hasExtension(std::span<const uint8_t> der, const char* oidText) {
  auto cert = ossl::parseCert(der);
  if (!cert) return false;
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(oidText, 1));
  return oid && X509_get_ext_by_OBJ(cert.get(), oid.get(), -1) >= 0;
}

// Empty when the certificate does not parse or lacks the field.
std::string subjectValue(std::span<const uint8_t> der, int nid) {
  auto cert = ossl::parseCert(der);
  return cert ? cms_detail::firstSubjectValue(cert.get(), nid) : std::string();
}

// Quotes a string for requirement text, escaping quotes and backslashes: a"b\c becomes "a\"b\\c".
std::string quotedText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The designated requirement the platform derives when the signature stores none.
std::optional<std::string> implicitDesignated(const ArchitectureFacts& a, const std::vector<Bytes>& allCdhashes,
                                              const std::vector<Bytes>& chain) {
  // Any CSError from building or parsing a requirement means no implicit requirement at all.
  try {
    // An ad hoc requirement lists the cdhashes of every slice, not only this one's.
    if (a.signature == SignatureKind::adhoc) return adhocDesignatedRequirement(allCdhashes);
    if (chain.empty()) return std::nullopt;
    if (isAppleRootCertificate(chain.back()) && chain.size() >= 3) {
      std::string id = "identifier " + quotedText(a.identifier) + " and anchor apple generic";
      // This form is tried first; the one at 227 is used only when this check fails.
      if (hasExtension(chain[1], "1.2.840.113635.100.6.2.6") && hasExtension(chain[0], "1.2.840.113635.100.6.1.13")) {
        std::string ou = subjectValue(chain[0], NID_organizationalUnitName);
        // The text is parsed and printed back, so the result takes Requirement::text's form, and a
        // text that fails to parse falls to the catch.
        return Requirement::parse(id +
                                  " and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "
                                  "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and "
                                  "certificate leaf[subject.OU] = " +
                                  quotedText(ou))
            .text();
      }
      if (hasExtension(chain[1], "1.2.840.113635.100.6.2.1"))
        return Requirement::parse(
                   id + " and certificate leaf[subject.CN] = " + quotedText(subjectValue(chain[0], NID_commonName)) +
                   " and certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */")
            .text();
      return Requirement::parse(id).text();
    }
    return certificateDesignatedRequirement(a.identifier, chain.back());
  } catch (const CSError&) {
    return std::nullopt;
  }
}

// Facts of one slice (or of the one generic file). Reads only signature components.
ArchitectureFacts describeSlice(CodeRep& rep, std::vector<Bytes>& chain) {
  ArchitectureFacts a;
  // Only Mach-O slices carry CPU facts; a generic file leaves them at their defaults.
  if (const MachOSlice* s = rep.slice()) {
    a.cputype = s->cputype;
    a.cpusubtype = s->cpusubtype;
    a.cpu = cpuName(s->cputype, s->cpusubtype);
  }
  auto first = rep.component(slot::kCodeDirectory);
  // Without a CodeDirectory the slice counts as unsigned, and only its CPU facts are filled.
  if (!first) return a;
  std::vector<CodeDirectory> cds;
  cds.emplace_back(std::move(*first));
  // Alternates are read in slot order, and the first empty slot ends the search, so a gap hides
  // any later alternates.
  for (uint32_t s = slot::kAlternateCD; s <= slot::kAlternateCDMax; ++s) {
    auto alt = rep.component(s);
    if (!alt) break;
    cds.emplace_back(std::move(*alt));
  }
  int bestRank = -1;
  for (size_t i = 0; i < cds.size(); ++i) {
    const CodeDirectory& cd = cds[i];
    // Every CodeDirectory is checked before its fields are read; a failure is not caught here.
    cd.checkIntegrity();
    CodeDirectoryFacts f;
    f.version = cd.version();
    f.flags = cd.flags();
    f.hashType = cd.hashType();
    f.hashSize = cd.hashSize();
    // The page size is stored as a power of two: 12 gives 4096, 0 gives 0. A shift of 32 or more
    // would not fit in 32 bits, so it also reads as 0.
    f.pageSize = cd.pageSize() ? (cd.pageSize() < 32 ? 1u << cd.pageSize() : 0) : 0;
    f.codeSlots = cd.nCodeSlots();
    f.specialSlots = cd.nSpecialSlots();
    f.codeLimit = cd.codeLimit();
    f.size = cd.data().size();
    if (hashTypeSupported(cd.hashType())) f.cdhash = cd.cdhashFull();
    a.codeDirectories.push_back(std::move(f));
    // Strict comparison, so when two CodeDirectories have the same rank the earlier one stays
    // best.
    if (hashTypeRank(cd.hashType()) > bestRank) {
      bestRank = hashTypeRank(cd.hashType());
      a.best = i;
    }
  }
  const CodeDirectory& best = cds[a.best];
  a.identifier = best.identifier();
  a.teamID = best.teamID();

  // With the ad hoc bit set in the best CodeDirectory, the CMS blob is not read even if present.
  // An empty blob leaves the signature kind at its default.
  if (best.flags() & 0x2) {
    a.signature = SignatureKind::adhoc;
  } else if (auto cms = rep.component(slot::kSignature); cms && !cms->empty()) {
    a.signature = SignatureKind::cms;
    a.signatureSize = cms->size();
    CmsFacts facts = readCms(*cms);
    a.authorities = std::move(facts.authorities);
    for (const Bytes& der : facts.chain) a.certificates.push_back(certificateFacts(der));
    a.signingTime = facts.signingTime;
    a.timestamp = facts.timestamp;
    // The chain leaves here only for CMS signatures; ad hoc slices pass on an empty chain.
    chain = std::move(facts.chain);
  }
  // The blob's 8-byte header is its magic and length. Only the magic is checked, and the XML runs
  // from byte 8 to the end of the component.
  if (auto ent = rep.component(slot::kEntitlements);
      ent && ent->size() >= 8 && be32(ent->data()) == blob::kEntitlements)
    a.entitlementsXml = std::string(ent->begin() + 8, ent->end());
  if (auto reqs = rep.component(slot::kRequirements)) {
    a.requirementSetSize = reqs->size();
    a.requirements = requirementSetTexts(*reqs);
  }
  return a;
}

// Describes the file's container, for example a universal Mach-O with its CPU names.
std::string containerFormat(const CodeFile& code) {
  const MachOFile* m = code.macho();
  if (!m) return "generic";
  std::vector<std::pair<uint32_t, uint32_t>> types;
  // The high byte of cpusubtype holds capability bits; masking it off lets slices that differ only
  // there show once.
  for (const FatArch& a : m->archs) types.emplace_back(a.cputype, a.cpusubtype & 0x00ffffff);
  std::sort(types.begin(), types.end());
  // After sorting, unique removes repeated type pairs, so two slices of the same type and subtype
  // are named once.
  types.erase(std::unique(types.begin(), types.end()), types.end());
  std::string names;
  for (auto& [type, sub] : types) names += (names.empty() ? "" : " ") + cpuName(type, sub);
  return std::string(m->universal ? "Mach-O universal (" : "Mach-O thin (") + names + ")";
}

// Null or non-dictionary nodes give no count.
std::optional<size_t> dictSize(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
  return plist_dict_get_size(node);
}

// What CodeResources holds as it is, sealed or not, so that a changed file can be shown too; read
// as validation reads it, under the same budget. A file validation could not read shows as none.
std::optional<ResourceDirectory> shownResourceDirectory(const Bundle& bundle) {
  // No seal is passed, so no hash is compared, and a modified CodeResources still shows.
  try {
    return readResourceDirectory(codeResourcesPath(bundle.resourceBase), nullptr);
  } catch (const CSError&) {
    return std::nullopt;
  }
}

void describeResources(const Bundle& bundle, SignatureFacts& facts) {
  const std::optional<ResourceDirectory> dir = shownResourceDirectory(bundle);
  if (!dir) return;
  using Section = ResourceDirectory::Section;
  // A dictionary in section 2 marks a version 2 directory; anything else is read as version 1.
  const bool v2 = dir->section(2) == Section::dictionary;
  const int version = v2 ? 2 : 1;
  SealedResourceFacts sealed;
  sealed.version = version;
  // A missing rules entry, or one that is not a dictionary, counts as 0 rules.
  sealed.rules = dictSize(plist_dict_get_item(dir->others(), v2 ? "rules2" : "rules")).value_or(0);
  sealed.files = dir->section(version) == Section::dictionary ? dir->seals(version).size() : 0;
  facts.sealedResources = sealed;
  // Nested code entries are listed only for version 2.
  if (!v2) return;
  // Nested code is sealed by its requirement rather than by a file hash.
  std::string prefix;
  // Seal keys are relative to resourceBase; the prefix makes them relative to the bundle. Bundle
  // /A.app with base /A.app/Contents gives "Contents/"; a base equal to the path gives none.
  if (bundle.resourceBase.size() > bundle.path.size() &&
      bundle.resourceBase.compare(0, bundle.path.size(), bundle.path) == 0)
    prefix = bundle.resourceBase.substr(bundle.path.size() + 1) + "/";
  const SealTable& seals = dir->seals(2);
  for (size_t i = 0; i < seals.size(); ++i)
    if (seals.seal(i).kind == ResourceSeal::Kind::nested) facts.nested.push_back(prefix + std::string(seals.key(i)));
  // Sorted so that reports list nested code in a stable order.
  std::sort(facts.nested.begin(), facts.nested.end());
}

// The designated requirement of each signed slice: the stored one, else the one the platform
// would derive.
void addDesignatedRequirements(SignatureFacts& facts, const std::vector<std::vector<Bytes>>& chains) {
  // An ad hoc designated requirement names every CodeDirectory of every slice.
  std::vector<Bytes> allCdhashes;
  // Each cdhash is cut to its first 20 bytes, in slice order, then CodeDirectory order. Empty
  // hashes from unsupported types are skipped.
  for (const ArchitectureFacts& a : facts.architectures)
    for (const CodeDirectoryFacts& cd : a.codeDirectories)
      if (cd.cdhash.size() >= 20) allCdhashes.emplace_back(cd.cdhash.begin(), cd.cdhash.begin() + 20);
  for (size_t n = 0; n < facts.architectures.size(); ++n) {
    ArchitectureFacts& a = facts.architectures[n];
    // Slices that signed_() rejects get no designated requirement.
    if (!a.signed_()) continue;
    // If several designated entries exist, the last one wins.
    for (const InternalRequirement& r : a.requirements)
      if (r.type == reqtype::kDesignated) a.designatedRequirement = r.text;
    if (!a.designatedRequirement) {
      // chains has one entry per architecture in the same order, so index n pairs the slice with
      // its own chain.
      a.designatedRequirement = implicitDesignated(a, allCdhashes, chains[n]);
      // Implicit is set only when a requirement was actually derived.
      a.designatedImplicit = a.designatedRequirement.has_value();
    }
  }
}

// A disk image signs itself; its ticket is stapled inside that signature.
SignatureFacts describeDiskImage(const std::string& path) {
  SignatureFacts facts;
  facts.path = path;
  facts.mainExecutable = path;
  facts.format = "disk image";
  DiskImageRep rep(std::make_shared<FileSource>(path));
  // A disk image is one signed object, so it has exactly one slice and one chain.
  std::vector<std::vector<Bytes>> chains(1);
  facts.architectures.push_back(describeSlice(rep, chains[0]));
  if (auto ticket = rep.stapledTicket()) {
    CodeHashes hashes;
    for (const CodeDirectoryFacts& cd : facts.primary().codeDirectories) hashes.emplace_back(cd.hashType, cd.cdhash);
    // The ticket is judged against a single hash list built from that slice's CodeDirectories.
    // present is set afterwards, because a ticket was found whatever the check returned.
    facts.notarizationTicket = checkTicketBytes(*ticket, {hashes});
    facts.notarizationTicket.present = true;
  }
  addDesignatedRequirements(facts, chains);
  return facts;
}

}  // namespace

// The best CodeDirectory's cdhash cut to 20 bytes; a 32-byte SHA-256 hash keeps its first 20.
// Empty without CodeDirectories.
Bytes ArchitectureFacts::cdhash20() const {
  if (codeDirectories.empty()) return {};
  Bytes h = codeDirectories[best].cdhash;
  if (h.size() > 20) h.resize(20);
  return h;
}

// Known bits are named in table order, and any leftover bits are shown together as one hex value.
// For example, 0x10006 gives adhoc, runtime, 0x4.
std::vector<std::string> codeDirectoryFlagList(uint32_t flags) {
  static const std::pair<uint32_t, const char*> kNames[] = {{0x1, "host"},           {0x2, "adhoc"},
                                                            {0x100, "hard"},         {0x200, "kill"},
                                                            {0x400, "expires"},      {0x800, "restrict"},
                                                            {0x1000, "enforcement"}, {0x2000, "library-validation"},
                                                            {0x10000, "runtime"},    {0x20000, "linker-signed"}};
  std::vector<std::string> out;
  uint32_t rest = flags;
  for (auto& [bit, name] : kNames)
    if (flags & bit) {
      out.push_back(name);
      rest &= ~bit;
    }
  if (rest) {
    // 16 bytes fit "0x", eight hex digits and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    out.push_back(buf);
  }
  return out;
}

std::string codeDirectoryFlagNames(uint32_t flags) {
  std::string out;
  for (const std::string& n : codeDirectoryFlagList(flags)) out += (out.empty() ? "" : ",") + n;
  // Zero flags read "none"; 0x10002 reads "adhoc,runtime".
  return out.empty() ? "none" : out;
}

std::string hashTypeName(uint8_t type) {
  switch (type) {
    case 1:
      return "sha1";
    case 2:
      return "sha256";
    case 3:
      return "sha256-truncated";
    case 4:
      return "sha384";
    case 5:
      return "sha512";
    default:
      // Unknown hash types show their number, for example "type 9".
      return "type " + std::to_string(type);
  }
}

namespace {

// The code file behind the path; for a bundle, also the bundle and what describes it as one: its
// format, Info.plist entries and sealed resources.
std::unique_ptr<CodeFile> openDescribed(const std::string& path, bool folder, std::optional<Bundle>& bundle,
                                        SignatureFacts& facts) {
  // A folder is taken as the bundle itself. A file stands for a bundle only when
  // bundleOfMainExecutable accepts it; otherwise it is opened bare.
  const std::optional<std::string> bundleDir = folder ? std::optional<std::string>(path) : bundleOfMainExecutable(path);
  if (!bundleDir) {
    std::unique_ptr<CodeFile> code = CodeFile::open(path);
    facts.format = containerFormat(*code);
    facts.mainExecutable = path;
    return code;
  }
  bundle = openBundle(*bundleDir);
  RepOptions rep;
  // An empty Info.plist path leaves that RepOptions field at its default.
  if (!bundle->infoPlist.empty()) rep.infoPlistPath = bundle->infoPlist;
  rep.signatureDir = bundle->metaDir;
  rep.resourceBase = bundle->resourceBase;
  std::unique_ptr<CodeFile> code = CodeFile::open(bundle->mainExecutable, rep);
  facts.bundle = true;
  auto type = infoString(*bundle, "CFBundlePackageType");
  // An APPL package type or a name ending in ".app" marks an app. The length test keeps a bare
  // ".app" name out.
  const bool app = (type && *type == "APPL") ||
                   (bundle->path.size() > 4 && bundle->path.compare(bundle->path.size() - 4, 4, ".app") == 0);
  facts.format = std::string(app ? "app bundle" : "bundle") + " with " + containerFormat(*code);
  facts.mainExecutable = bundle->mainExecutable;
  facts.infoPlistEntries = dictSize(static_cast<plist_t>(bundle->info.get()));
  // Resources are described after the code opened, so a code file that fails to open stops the
  // description before them.
  describeResources(*bundle, facts);
  return code;
}

// Each slice's facts, and the certificate chain each claims, leaf first, for the designated
// requirement the platform would derive. Code outside a bundle may carry its Info.plist inside.
std::vector<std::vector<Bytes>> describeSlices(const CodeFile& code, bool inBundle, SignatureFacts& facts) {
  std::vector<std::vector<Bytes>> chains;
  for (size_t n = 0; n < code.sliceCount(); ++n) {
    auto rep = code.rep(n);
    std::vector<Bytes> chain;
    facts.architectures.push_back(describeSlice(*rep, chain));
    chains.push_back(std::move(chain));
    // Only the first slice is asked, and only outside a bundle, so the count from the bundle's own
    // Info.plist is never overwritten.
    if (n == 0 && !inBundle) {
      if (auto info = rep->infoPlist()) {
        PlistPtr dict(parsePropertyList(*info));
        facts.infoPlistEntries = dictSize(dict.get());
      }
    }
  }
  return chains;
}

// The ticket stapled beside _CodeSignature, judged against every architecture's cdhashes.
void describeTicket(const Bundle& bundle, SignatureFacts& facts) {
  // One hash list per architecture, in architecture order, so the ticket can match any slice.
  std::vector<CodeHashes> hashes;
  for (const ArchitectureFacts& a : facts.architectures) {
    CodeHashes& arch = hashes.emplace_back();
    for (const CodeDirectoryFacts& cd : a.codeDirectories) arch.emplace_back(cd.hashType, cd.cdhash);
  }
  facts.notarizationTicket = checkTicketFile(stapledTicketPath(bundle.resourceBase), hashes);
}

}  // namespace

SignatureFacts describeCode(const std::string& path) {
  struct stat st {};
  // fail does not return, so only errors other than ENOENT reach the second call, which reports
  // errnoBase plus errno.
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) fail(err::staticCodeNotFound, "cannot find code object on disk: " + path);
    fail(err::errnoBase + e, path + ": " + std::strerror(e));
  }
  // Only regular files are checked for a disk image; folders never are.
  if (S_ISREG(st.st_mode) && isDiskImageFile(path)) return describeDiskImage(path);
  SignatureFacts facts;
  facts.path = path;
  std::optional<Bundle> bundle;
  const std::unique_ptr<CodeFile> code = openDescribed(path, S_ISDIR(st.st_mode), bundle, facts);
  // Passing whether a bundle was found decides whether an embedded Info.plist is counted.
  const std::vector<std::vector<Bytes>> chains = describeSlices(*code, bundle.has_value(), facts);
  // Only bundles with a Contents folder staple a ticket.
  if (bundle && bundle->layout == BundleLayout::deep) describeTicket(*bundle, facts);
  // Designated requirements come last because an ad hoc one needs the cdhashes of all slices.
  addDesignatedRequirements(facts, chains);
  return facts;
}

}  // namespace qv::cs
