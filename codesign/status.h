// Status codes of the code-signature library and the exception that carries them inside it.
//
// The library works like the framework it stands in for: deep inside validation a failure is
// thrown, and the public entry points (checkStaticValidity, statusOf in staticcode.h) turn it into
// a plain status value. The signer (signing/) and the command-line tool (tools/) are built on this
// library and catch a CSError where they turn it into their own output; the installer never sees one.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "base/sys_error.h"

namespace qv::cs {

using OSStatus = int32_t;

namespace err {
inline constexpr OSStatus ok = 0;
inline constexpr OSStatus allocate = -108;
inline constexpr OSStatus unimplemented = -67072;
inline constexpr OSStatus invalidFlags = -67070;
inline constexpr OSStatus staticCodeNotFound = -67068;
inline constexpr OSStatus unsigned_ = -67062;
inline constexpr OSStatus signatureFailed = -67061;
inline constexpr OSStatus signatureNotVerifiable = -67060;
inline constexpr OSStatus signatureUnsupported = -67059;
inline constexpr OSStatus badDictionaryFormat = -67058;
inline constexpr OSStatus resourcesNotSealed = -67057;
inline constexpr OSStatus resourcesNotFound = -67056;
inline constexpr OSStatus resourcesInvalid = -67055;
inline constexpr OSStatus badResource = -67054;
inline constexpr OSStatus resourceRulesInvalid = -67053;
inline constexpr OSStatus reqInvalid = -67052;
inline constexpr OSStatus reqUnsupported = -67051;
inline constexpr OSStatus reqFailed = -67050;
inline constexpr OSStatus badObjectFormat = -67049;
inline constexpr OSStatus internalError = -67048;
inline constexpr OSStatus signatureInvalid = -67045;
inline constexpr OSStatus infoPlistFailed = -67030;
inline constexpr OSStatus badBundleFormat = -67028;
inline constexpr OSStatus resourceDirectoryFailed = -67023;
inline constexpr OSStatus unsignedNestedCode = -67022;
inline constexpr OSStatus badNestedCode = -67021;
inline constexpr OSStatus resourceNotSupported = -67016;
inline constexpr OSStatus regularFile = -67015;
inline constexpr OSStatus unsealedAppRoot = -67014;
inline constexpr OSStatus weakResourceRules = -67013;
inline constexpr OSStatus dsStoreSymlink = -67012;
inline constexpr OSStatus ambiguousBundleFormat = -67011;
inline constexpr OSStatus badMainExecutable = -67010;
inline constexpr OSStatus badFrameworkVersion = -67009;
inline constexpr OSStatus unsealedFrameworkRoot = -67008;
inline constexpr OSStatus weakResourceEnvelope = -67007;
inline constexpr OSStatus invalidSymlink = -67003;
inline constexpr OSStatus badDiskImageFormat = -67001;
inline constexpr OSStatus unsupportedDigestAlgorithm = -67000;
inline constexpr OSStatus invalidTeamIdentifier = -66998;
inline constexpr OSStatus badTeamIdentifier = -66997;
inline constexpr OSStatus unknownFormat = -25257;
inline constexpr OSStatus decode = -26275;
inline constexpr OSStatus secInternalError = -67671;
inline constexpr OSStatus tpNotTrusted = static_cast<OSStatus>(0x8001212A);
inline constexpr OSStatus tpCertExpired = static_cast<OSStatus>(0x8001210A);
inline constexpr OSStatus tpCertNotValidYet = static_cast<OSStatus>(0x8001210B);
inline constexpr OSStatus tpCertRevoked = static_cast<OSStatus>(0x8001210C);
inline constexpr OSStatus tpInvalidCertificate = static_cast<OSStatus>(0x80012115);
inline constexpr OSStatus appleTpInvalidExtendedKeyUsage = static_cast<OSStatus>(0x80012407);
inline constexpr OSStatus appleTpInvalidKeyUsage = static_cast<OSStatus>(0x80012406);
inline constexpr OSStatus appleTpNoBasicConstraints = static_cast<OSStatus>(0x80012402);
inline constexpr OSStatus appleTpInvalidCA = static_cast<OSStatus>(0x80012403);
inline constexpr OSStatus appleTpInvalidAuthorityId = static_cast<OSStatus>(0x80012404);
inline constexpr OSStatus appleTpUnknownCriticalExten = static_cast<OSStatus>(0x80012401);
inline constexpr OSStatus appleTpInvalidEmptySubject = static_cast<OSStatus>(0x80012437);
inline constexpr OSStatus cspInvalidDigestAlgorithm = static_cast<OSStatus>(0x80010955);
// errno-based failures inside validation are reported as err::errnoBase + errno.
inline constexpr OSStatus errnoBase = 100000;
}  // namespace err

class CSError : public std::exception {
 public:
  explicit CSError(OSStatus code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
  OSStatus code() const noexcept { return code_; }
  // English detail for developers (quorvel-codesign -v); never shown to the person installing.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  OSStatus code_;
  std::string detail_;
};

[[noreturn]] inline void fail(OSStatus code, std::string detail = {}) { throw CSError(code, std::move(detail)); }

// A system call failed with errno `e`: err::errnoBase + e, the detail naming what was attempted.
CSError errnoError(int e, const std::string& what);
[[noreturn]] void failErrno(int e, const std::string& what);
// Where this library meets base/: a failed system call becomes the status of its errno value.
[[noreturn]] void failSys(const base::SysError& e, const std::string& what);

// The code object itself (the path a validation was asked about, or a nested item the walk found)
// could not be reached: errSecCSStaticCodeNotFound when nothing stands at the path, err::errnoBase + e otherwise. The
// one place that decides what "not found" is, so that no step maps ENOENT on its own.
[[noreturn]] void failReachingCode(int e, const std::string& what);

// One-line Simplified Chinese description ending with "（OSStatus <code>）"; every code this
// library can produce has its own sentence, anything else a general one with its number.
std::string describeStatus(OSStatus code);

// For a developer's tool, which speaks the language of its user's locale.
enum class Language { english, chinese };
// chinese: describeStatus(code). english: Apple's English sentence and " (OSStatus <code>)".
std::string describeStatus(OSStatus code, Language language);

}  // namespace qv::cs
