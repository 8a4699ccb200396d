/*
 * Turns status codes into one-line descriptions and builds the errno-based errors the library
 * throws. describeStatus looks a code up in a constant table, either the Chinese one written for
 * the person installing or the English one for developer tools. If the code is not there it tries
 * the errno range and then a general sentence, and every result ends with the numeric code. The
 * throwing helpers call one another in a chain: failSys and failReachingCode end in failErrno,
 * which throws what errnoError builds, so each errno failure carries err::errnoBase + errno and a
 * detail of the form "what: strerror text". The tables are searched linearly and nothing here
 * holds mutable state.
 */
#include "codesign/status.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/errno_text.h"

namespace qv::cs {
namespace {

// One row of a status table; both tables are plain arrays of these, so a lookup is a linear scan
// in which the first row with an equal code wins.
struct Sentence {
  OSStatus code;
  // Views a string literal with static storage, which lets the tables be constexpr and need no
  // allocation.
  std::string_view text;
};

// One sentence per status, written for the person installing; never depends on the locale.
constexpr Sentence kSentences[] = {
    {err::ok, "操作成功完成。"},
    {err::allocate, "内存分配失败。"},
    // Code-signing statuses.
    {err::unimplemented, "代码签名功能尚未实现。"},
    {-67071, "代码签名接口的对象引用无效。"},
    {err::invalidFlags, "为代码签名接口指定的标志无效或不适用。"},
    {-67069, "代码签名接口缺少必需的指针参数。"},
    {err::staticCodeNotFound, "在磁盘上找不到代码对象。"},
    {-67067, "无法按此属性集定位客体代码。"},
    {-67066, "给定的属性值无效。"},
    {-67065, "宿主中没有具有所请求属性的客体代码。"},
    {-67064, "客体代码指定不明确：宿主有多个具有这些属性值的客体。"},
    {-67063, "代码身份已失效。"},
    {err::unsigned_, "代码对象完全没有签名。"},
    {err::signatureFailed, "代码签名无效：代码或签名已被修改。"},
    {err::signatureNotVerifiable, "验证程序无法读取代码（文件系统权限等原因）。"},
    {err::signatureUnsupported, "不支持此签名的类型或版本。"},
    {err::badDictionaryFormat, "必需的属性列表文件或资源格式错误。"},
    {err::resourcesNotSealed, "存在未被签名封存的资源。"},
    {err::resourcesNotFound, "代码没有资源，但签名表明资源必须存在。"},
    {err::resourcesInvalid, "已封存的资源目录无效。"},
    {err::badResource, "已封存的资源缺失或无效。"},
    {err::resourceRulesInvalid, "资源规范规则无效。"},
    {err::reqInvalid, "代码要求无效或已损坏。"},
    {err::reqUnsupported, "不支持此代码要求的类型或版本。"},
    {err::reqFailed, "代码不满足指定的代码要求。"},
    {err::badObjectFormat, "目标文件格式无法识别、无效或不适用。"},
    {err::internalError, "代码签名子系统发生内部错误。"},
    {-67047, "代码拒绝了它的宿主。"},
    {-67046, "试图为不是宿主的代码指定客体。"},
    {err::signatureInvalid, "签名格式无效或不受支持。"},
    {-67044, "宿主协议违规：客体路径必须是绝对路径。"},
    {-67043, "宿主协议违规：托管模式相互矛盾。"},
    {-67042, "宿主协议违规：专用客体不允许此操作。"},
    {-67041, "宿主协议违规：未启用代理托管。"},
    {-67040, "宿主协议违规：客体状态变更请求无效。"},
    {-67039, "宿主协议违规：给定的客体不属于给定的宿主。"},
    {-67038, "已废弃的代码签名错误，不应再出现。"},
    {-67037, "此操作不适用于或不支持这种类型的代码。"},
    {-67036, "签名过大，无法嵌入（受磁盘表示的大小限制）。"},
    {-67035, "宿主协议违规：客体哈希无效。"},
    {-67034, "磁盘上的代码与正在运行的代码不一致。"},
    {-67033, "使用数据库的权限被拒绝。"},
    {-67032, "无法访问数据库。"},
    {-67031, "宿主返回的客体属性无效或不一致。"},
    {err::infoPlistFailed, "Info.plist 无效：属性列表或签名已被修改。"},
    {-67029, "代码没有主可执行文件。"},
    {err::badBundleFormat, "软件包格式无法识别、无效或不适用。"},
    {-67027, "搜索或更新操作没有匹配项。"},
    {-67026, "该文件由应用沙盒创建，不允许执行或打开。"},
    {-67025, "提供的数据已过期。"},
    {-67024, "系统数据库或文件已损坏。"},
    {err::resourceDirectoryFailed, "资源目录无效：目录或签名已被修改。"},
    {err::unsignedNestedCode, "嵌套代码未签名。"},
    {err::badNestedCode, "嵌套代码已被修改或无效。"},
    {-67020, "监视回调返回了无效值。"},
    {-67019, "找不到或无法使用 codesign_allocate 辅助工具。"},
    {-67018, "代码签名操作被否决。"},
    {-67017, "库验证标志不能用于 i386 二进制文件。"},
    {err::resourceNotSupported, "发现不支持的资源：既不是目录、文件，也不是符号链接。"},
    {err::regularFile, "主可执行文件或 Info.plist 必须是普通文件（不能是符号链接等）。"},
    {err::unsealedAppRoot, "软件包根目录中存在未封存的内容。"},
    {err::weakResourceRules, "资源封装已过时（使用了自定义省略规则）。"},
    {err::dsStoreSymlink, ".DS_Store 文件不能是符号链接。"},
    {err::ambiguousBundleFormat, "软件包格式不明确：可能是应用，也可能是框架。"},
    {err::badMainExecutable, "主可执行文件未通过严格验证。"},
    {err::badFrameworkVersion, "嵌入的框架包含已修改或无效的版本。"},
    {err::unsealedFrameworkRoot, "嵌入框架的根目录中存在未封存的内容。"},
    {err::weakResourceEnvelope, "资源封装已过时（第 1 版签名）。"},
    {-67006, "操作已被明确取消。"},
    {-67005, "平台标识无效或平台不匹配。"},
    {-67004, "代码过大，当前签名格式无法容纳。"},
    {err::invalidSymlink, "软件包中符号链接的目标无效。"},
    {-67002, "代码有效，但看起来不是一个应用。"},
    {-67001, "磁盘映像格式无法识别、无效或不适用。"},
    {err::unsupportedDigestAlgorithm, "不支持所请求的签名摘要算法。"},
    {-66999, "不允许存在资源分支、访达信息或类似的附加数据。"},
    {err::invalidTeamIdentifier, "团队标识符字符串无效。"},
    {err::badTeamIdentifier, "团队标识符错误或不适用。"},
    {-66996, "签名有效，但签名者不受信任。"},
    {-66995, "映像包含多个可执行段。"},
    {-66994, "权限属性列表无效。"},
    {-66993, "显式设置了无效的运行时版本。"},
    {-66992, "公证信息表明此代码已被吊销。"},
    {-66991, "CMS 签名构造失败。"},
    {-66990, "远程签名模块没有返回签名。"},
    // Certificate trust statuses.
    {err::tpNotTrusted, "签名证书链不受信任。"},
    {err::tpCertExpired, "签名证书已过期。"},
    {err::tpCertNotValidYet, "签名证书尚未生效。"},
    {err::tpCertRevoked, "签名证书已被吊销。"},
    {err::tpInvalidCertificate, "签名证书链中有无效的证书。"},
    {err::appleTpInvalidExtendedKeyUsage, "签名证书的扩展密钥用途不允许代码签名。"},
    {err::appleTpInvalidKeyUsage, "签名证书的密钥用途不允许数字签名。"},
    {err::appleTpNoBasicConstraints, "签名证书链中的颁发证书缺少基本约束。"},
    {err::appleTpInvalidCA, "签名证书链中的颁发证书不是有效的证书颁发机构。"},
    {err::appleTpUnknownCriticalExten, "签名证书链中的证书含有无法识别的关键扩展。"},
    {err::appleTpInvalidAuthorityId, "签名证书的颁发机构标识与其颁发者不符。"},
    {err::appleTpInvalidEmptySubject, "签名证书链中的证书主题为空。"},
    {err::cspInvalidDigestAlgorithm, "签名证书链中的证书使用了无效的摘要算法。"},
    {static_cast<OSStatus>(0x80012436), "签名证书的信任设置为拒绝。"},
    // Other security statuses validation can meet.
    {err::unknownFormat, "签名数据的格式无法识别。"},
    {err::decode, "无法解码所提供的数据。"},
    {err::secInternalError, "发生了内部错误。"},
    {-67882, "需要时间戳，但没有找到。"},
    {-67883, "时间戳无效。"},
    {-67884, "时间戳不受信任。"},
};

// The same statuses in English, as Apple's own strings word them; a certificate status with no
// sentence of its own goes by its name.
constexpr Sentence kEnglish[] = {
    {-67072, "unimplemented code signing feature"},
    {-67071, "invalid API object reference"},
    {-67070, "invalid or inappropriate API flag(s) specified"},
    {-67069, "a required pointer argument was NULL"},
    {-67068, "cannot find code object on disk"},
    {-67067, "cannot locate guests using this attribute set"},
    {-67066, "given attribute values are invalid"},
    {-67065, "host has no guest with the requested attributes"},
    {-67064, "ambiguous guest specification (host has multiple guests with these attribute values)"},
    {-67063, "code identity has been invalidated"},
    {-67062, "code object is not signed at all"},
    {-67061, "invalid signature (code or signature have been modified)"},
    {-67060, "the code cannot be read by the verifier (file system permissions etc.)"},
    {-67059, "unsupported type or version of signature"},
    {-67058, "a required plist file or resource is malformed"},
    {-67057, "resources are present but not sealed by signature"},
    {-67056, "code has no resources but signature indicates they must be present"},
    {-67055, "the sealed resource directory is invalid"},
    {-67054, "a sealed resource is missing or invalid"},
    {-67053, "invalid resource specification rule(s)"},
    {-67052, "invalid or corrupted code requirement(s)"},
    {-67051, "unsupported type or version of code requirement(s)"},
    {-67050, "code failed to satisfy specified code requirement(s)"},
    {-67049, "object file format unrecognized, invalid, or unsuitable"},
    {-67048, "internal error in Code Signing subsystem"},
    {-67047, "code rejected its host"},
    {-67046, "attempt to specify guest of code that is not a host"},
    {-67045, "invalid or unsupported format for signature"},
    {-67044, "host protocol violation - absolute guest path required"},
    {-67043, "host protocol violation - contradictory hosting modes"},
    {-67042, "host protocol violation - operation not allowed with/for a dedicated guest"},
    {-67041, "host protocol violation - proxy hosting not engaged"},
    {-67040, "host protocol violation - invalid guest state change request"},
    {-67039, "host protocol violation - the given guest is not a guest of the given host"},
    {-67037, "operation inapplicable or not supported for this type of code"},
    {-67036, "signature too large to embed (size limitation of on-disk representation)"},
    {-67035, "host protocol violation - invalid guest hash"},
    {-67034, "the code on disk does not match what is running"},
    {-67033, "permission to use a database denied"},
    {-67032, "cannot access a database"},
    {-67031, "host returned invalid or inconsistent guest attributes"},
    {-67030, "invalid Info.plist (plist or signature have been modified)"},
    {-67029, "the code has no main executable file"},
    {-67028, "bundle format unrecognized, invalid, or unsuitable"},
    {-67027, "no matches for search or update operation"},
    {-67026, "File created by an AppSandbox, exec/open not allowed"},
    {-67025, "presented data is out of date"},
    {-67024, "a system database or file is corrupt"},
    {-67023, "invalid resource directory (directory or signature have been modified)"},
    {-67022, "nested code is unsigned"},
    {-67021, "nested code is modified or invalid"},
    {-67020, "monitor callback returned invalid value"},
    {-67019, "the codesign_allocate helper tool cannot be found or used"},
    {-67018, "errSecCSVetoed"},
    {-67017, "library validation flag cannot be used with an i386 binary"},
    {-67016, "unsupported resource found (something not a directory, file or symlink)"},
    {-67015, "the main executable or Info.plist must be a regular file (no symlinks, etc.)"},
    {-67014, "unsealed contents present in the bundle root"},
    {-67013, "resource envelope is obsolete (custom omit rules)"},
    {-67012, ".DS_Store files cannot be a symlink"},
    {-67011, "bundle format is ambiguous (could be app or framework)"},
    {-67010, "main executable failed strict validation"},
    {-67009, "embedded framework contains modified or invalid version"},
    {-67008, "unsealed contents present in the root directory of an embedded framework"},
    {-67007, "resource envelope is obsolete (version 1 signature)"},
    {-67006, "operation was terminated by explicit cancelation"},
    {-67005, "invalid platform identifier or platform mismatch"},
    {-67004, "code is too big for current signing format"},
    {-67003, "invalid destination for symbolic link in bundle"},
    {-67002, "the code is valid but does not seem to be an app"},
    {-67001, "disk image format unrecognized, invalid, or unsuitable"},
    {-67000, "a requested signature digest algorithm is not supported"},
    {-66999, "resource fork, Finder information, or similar detritus not allowed"},
    {-66998, "a Team Identifier string is invalid"},
    {-66997, "a Team Identifier is wrong or inappropriate"},
    {-66996, "signature is valid but signer is not trusted"},
    {-66995, "the image contains multiple executable segments"},
    {-66994, "invalid entitlement plist"},
    {-66993, "an invalid runtime version was explicitly set"},
    {-66992, "notarization indicates this code has been revoked"},
    {-66991, "CMS construction failed, see logs for deeper error"},
    {-66990, "remote signing block did not return a signature"},
    {err::ok, "No error."},
    {err::allocate, "Failed to allocate memory."},
    {err::tpNotTrusted, "CSSMERR_TP_NOT_TRUSTED"},
    {err::tpCertExpired, "CSSMERR_TP_CERT_EXPIRED"},
    {err::tpCertNotValidYet, "CSSMERR_TP_CERT_NOT_VALID_YET"},
    {err::tpCertRevoked, "CSSMERR_TP_CERT_REVOKED"},
    {err::tpInvalidCertificate, "CSSMERR_TP_INVALID_CERTIFICATE"},
    {err::appleTpInvalidExtendedKeyUsage, "CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE"},
    {err::appleTpInvalidKeyUsage, "CSSMERR_APPLETP_INVALID_KEY_USAGE"},
    {err::appleTpNoBasicConstraints, "CSSMERR_APPLETP_NO_BASIC_CONSTRAINTS"},
    {err::appleTpInvalidCA, "CSSMERR_APPLETP_INVALID_CA"},
    {err::appleTpUnknownCriticalExten, "CSSMERR_APPLETP_UNKNOWN_CRITICAL_EXTEN"},
    {err::appleTpInvalidAuthorityId, "CSSMERR_APPLETP_INVALID_AUTHORITY_ID"},
    {err::appleTpInvalidEmptySubject, "CSSMERR_APPLETP_INVALID_EMPTY_SUBJECT"},
    {err::cspInvalidDigestAlgorithm, "CSSMERR_CSP_INVALID_DIGEST_ALGORITHM"},
    {static_cast<OSStatus>(0x80012436), "CSSMERR_APPLETP_TRUST_SETTING_DENY"},
    {err::unknownFormat, "Unknown format in import."},
    {err::decode, "Unable to decode the provided data."},
    {err::secInternalError, "An internal error has occurred."},
    {-67882, "A timestamp was expected but was not found."},
    {-67883, "The timestamp was not valid."},
    {-67884, "The timestamp was not trusted."},
};

// Appends the code in full-width parentheses to match Chinese punctuation, e.g. withCode("X",
// -67061) gives "X（OSStatus -67061）"; every Chinese result passes through here.
std::string withCode(std::string_view sentence, OSStatus code) {
  return std::string(sentence) + "（OSStatus " + std::to_string(code) + "）";
}

}  // namespace

// Lookup order matters: table rows first, then the errno range, then the general sentence. Table
// codes are zero or negative and errno codes lie above err::errnoBase, so the first two steps
// never compete for the same code.
std::string describeStatus(OSStatus code) {
  for (const Sentence& s : kSentences)
    if (s.code == code) return withCode(s.text, code);
  // Both bounds are strict, so the range holds errno 1 to 9999; err::errnoBase itself (errno 0)
  // and anything from errnoBase + 10000 up fall through to the general sentence.
  if (code > err::errnoBase && code < err::errnoBase + 10000) {
    // Recovers the errno value, e.g. code 100002 gives number 2.
    int number = code - err::errnoBase;
    // The installer's sentence for the errno, set inside this one without its closing "。".
    if (const char* sentence = base::errnoSentence(number)) {
      std::string_view text(sentence);
      // The suffix length is taken from the same literal, so it is its byte length (three in
      // UTF-8), not one character.
      text.remove_suffix(std::string_view("。").size());
      // The inner sentence is wrapped between a lead-in and the errno number, and the outer "。"
      // plus the OSStatus suffix close the whole line.
      return withCode(
          "检查代码签名时发生系统错误：" + std::string(text) + "（系统错误号 " + std::to_string(number) + "）。", code);
    }
    // Same shape as above but without the errno's own sentence; the number still appears twice,
    // once as errno and once as OSStatus.
    return withCode("检查代码签名时发生系统错误（系统错误号 " + std::to_string(number) + "）。", code);
  }
  // Reached for any code outside both tables and the errno range, including positive values at or
  // below err::errnoBase.
  return withCode("代码签名检查失败，原因未知。", code);
}

// Chinese delegates wholesale, so its output keeps full-width parentheses, while the English path
// below uses an ASCII space and parentheses instead.
std::string describeStatus(OSStatus code, Language language) {
  if (language == Language::chinese) return describeStatus(code);
  // Built once and shared by all three English returns so the suffix is identical across them.
  const std::string number = " (OSStatus " + std::to_string(code) + ")";
  // The English table holds Apple's wording; certificate statuses without a sentence appear under
  // their constant names, so the output is never empty for a code the table lists.
  for (const Sentence& s : kEnglish)
    if (s.code == code) return std::string(s.text) + number;
  // Same strict errno window as the Chinese path; the text comes from the C library's strerror in
  // the current locale rather than from a table, wrapped as "UNIX[...]".
  if (code > err::errnoBase && code < err::errnoBase + 10000)
    return "UNIX[" + std::string(std::strerror(code - err::errnoBase)) + "]" + number;
  // Fallback with no wording of its own beyond the number, mirroring the Chinese general sentence.
  return "code signing check failed for an unknown reason" + number;
}

// Builds but does not throw, so callers can store or rethrow the error. The detail joins the
// attempted action with strerror's text, e.g. errnoError(e, "open x") gives code errnoBase + e and
// detail "open x: " followed by that text.
CSError errnoError(int e, const std::string& what) {
  return CSError(err::errnoBase + e, what + ": " + std::strerror(e));
}

// Throwing counterpart of errnoError; declared [[noreturn]] in the header, which holds because the
// throw is unconditional.
void failErrno(int e, const std::string& what) { throw errnoError(e, what); }

// Adapts a base::SysError by taking its code as the errno value, so failures from base/ get the
// same errnoBase + e status as direct system calls.
void failSys(const base::SysError& e, const std::string& what) { failErrno(e.code, what); }

// The only place ENOENT becomes errSecCSStaticCodeNotFound. Every other errno, including ENOTDIR,
// keeps the errnoBase + e form so that no step invents its own "not found".
void failReachingCode(int e, const std::string& what) {
  // fail is [[noreturn]], so for ENOENT control never reaches the failErrno call below; the detail
  // still carries strerror's text for developers.
  if (e == ENOENT) fail(err::staticCodeNotFound, what + ": " + std::strerror(e));
  // Every errno other than ENOENT ends here and is reported as err::errnoBase + e.
  failErrno(e, what);
}

}  // namespace qv::cs
