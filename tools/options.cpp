/*
 * Builds the quorvel-codesign command line with CLI11. Each command gets a function that registers
 * its flags and options, bound straight into the fields of an argument struct; the archive limit
 * is bound to a separate string. parseCommandLine rejects an unknown first word itself, then lets
 * CLI11 parse. Help and version text go to standard output with kExitOk. Every parse or validation
 * failure becomes escaped lines on standard error, returned as kExitError through usage. Only
 * after a successful parse are the rules that span options and the size suffixes checked, and then
 * the filled struct of the chosen command is moved into the returned Command.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "output.h"
#include "targets.h"

#ifndef QV_VERSION
// Used only when the build defines no QV_VERSION or QV_COMMIT; the version flag pastes both into
// one string literal, so each must be a string literal as well.
#define QV_VERSION "0"
#endif
#ifndef QV_COMMIT
#define QV_COMMIT "unknown"
#endif

namespace qv::tool {

namespace {

// Must name the same four commands that parseCommandLine accepts as a first word and that the
// add*Command functions register; usage appends it to every error line.
const char* const kCommands = "verify, display, sign, universal";

// The top-level --help text; CLI11 prints it only on the help path, which parseCommandLine sends
// to standard output.
const char* kDescription =
    "quorvel-codesign: shows and checks Apple code signatures on any machine, and makes them for tests.\n"
    "\n"
    "verify gives the strict verdict of the platform's static validation (all architectures, nested\n"
    "code, strict checks), offline: certificate revocation and Apple's notarization service are not\n"
    "consulted; a stapled notarization ticket is judged offline by display and --require-notarized.\n"
    "display shows what a signature says without hashing the code. Both read zip archives (also .ipa)\n"
    "and tar archives, plain or compressed with gzip, bzip2, xz or zstd, recognised by their content:\n"
    "every bundle and Mach-O file inside is checked as ARCHIVE!ITEM, other files are listed as skipped,\n"
    "and ARCHIVE!ITEM checks one item. A disk image (UDIF, recognised by its trailer) has its own\n"
    "signature checked, its stapled ticket judged, and is reported \"not signed\" when it has none; its\n"
    "HFS+ or APFS volume is unpacked and checked as IMAGE!ITEM (FAT volumes and LZFSE chunks are not read).\n"
    "Encrypted disk images and installer packages are not read (exit status 2).\n"
    "\n"
    "Signatures it makes are NOT a replacement for Apple's codesign, nor for Apple's signing and\n"
    "notarisation: macOS Gatekeeper does not trust them.";

// Ends the top-level help; each command's own footer below gives the exit statuses for that
// command alone.
const char* kFooter =
    "Commands: verify, display, sign, universal. Run 'quorvel-codesign COMMAND --help' for one; each\n"
    "command's help ends with its exit statuses (0 success, 1 invalid or failed, 2 an error, 3 for verify:\n"
    "valid but a requirement or policy rule not met).";

const char* kVerifyFooter =
    "Example: quorvel-codesign verify --json --team ABCDE12345 --require-runtime Client.zip | jq .valid\n"
    "\n"
    "Exit status: 0 every item is valid and meets every requirement and rule; 1 a signature or seal is\n"
    "not valid, whatever else failed; 2 an error: a usage error, a path, archive or standard output that\n"
    "could not be read or written, an archive refused or holding no code (reported as an error, never\n"
    "as a verdict); 3 every signature is valid but an item does not satisfy -R or --previous, or breaks\n"
    "a policy rule (--team, --require-*, --forbid-entitlement). Over several items the most severe\n"
    "counts: 2, then 1, then 3.";

const char* kDisplayFooter =
    "Example: quorvel-codesign display --json Client.app | jq -r '.architectures[].cdhash'\n"
    "\n"
    "Exit status: 0 every item was displayed and is signed; 1 an item is not signed or its signature\n"
    "cannot be read; 2 an error: a usage error, or a path, archive or standard output that could not be\n"
    "read or written.";

const char* kSignFooter = "Exit status: 0 signed; 1 signing failed; 2 a usage error or an input that cannot be read.";

const char* kUniversalFooter =
    "Exit status: 0 written; 1 an input is not thin Mach-O or the output cannot be written; 2 a usage error.";

// Binds the raw text, not a number, so that parseSize runs after parsing and its UsageError takes
// the same usage path as any other error; an empty string means the option was absent and the
// ArchiveLimits default stays.
void addArchiveLimit(CLI::App* cmd, std::string& into) {
  cmd->add_option("--archive-limit", into, "most bytes an archive may unpack to (default 8G; suffixes K, M, G)")
      ->type_name("SIZE");
}

// Writes two lines through writeErr, which adds the program prefix and newline: the escaped
// message, then the command list. escapeText keeps control bytes from a user's argument off the
// terminal. It returns kExitError so callers can return its result directly as the int alternative
// of parseCommandLine's variant.
int usage(const std::string& message) {
  writeErr(escapeText(message));
  writeErr(std::string("the commands are ") + kCommands + "; run 'quorvel-codesign --help' for usage");
  return kExitError;
}

}  // namespace

// Base 0 lets strtoull read decimal, 0x hex and leading-zero octal, so "0x10" is 16 and "010" is
// 8; the end pointer, errno and a leading '-' decide refusal.
uint64_t parseNumber(const std::string& s, const std::string& what) {
  // Cleared first because strtoull sets errno only on failure; a stale value left by an earlier
  // call would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // "12x" stops at 'x', so *end is non-zero; a value past the unsigned range sets ERANGE; a
  // leading '-' is refused because strtoull would negate and wrap it, turning "-1" into
  // UINT64_MAX.
  if (s.empty() || *end || errno || s[0] == '-') throw UsageError("bad " + what + ": " + s);
  return v;
}

// Accepts at most one trailing suffix letter in either case, each a power of 1024: "64K" is 64 ×
// 1024 = 65536, "0x10K" is 16384, "100" has unit 1 and is 100 bytes.
uint64_t parseSize(const std::string& s) {
  if (s.empty()) throw UsageError("bad size: empty");
  uint64_t unit = 1;
  std::string digits = s;
  // The cast to unsigned char keeps toupper defined for bytes above 0x7f.
  switch (std::toupper(static_cast<unsigned char>(s.back()))) {
    case 'K':
      unit = uint64_t(1) << 10;
      break;
    case 'M':
      unit = uint64_t(1) << 20;
      break;
    case 'G':
      unit = uint64_t(1) << 30;
      break;
    default:
      break;
  }
  // Only a recognised suffix is stripped; a bare "K" leaves an empty string, which parseNumber
  // refuses as "bad size: ".
  if (unit != 1) digits.pop_back();
  uint64_t v = parseNumber(digits, "size");
  // Checked before multiplying so the product cannot wrap: with G the largest accepted value is
  // UINT64_MAX / 2^30 = 2^34 − 1, so "17179869184G" (2^34) is refused.
  if (v > UINT64_MAX / unit) throw UsageError("size too large: " + s);
  return v * unit;
}

namespace {

// One function per command: its options, bound to the arguments it fills.
CLI::App* addVerifyCommand(CLI::App* app, VerifyArgs& va, std::string& verifyLimit) {
  // Every option writes into a field of va, which CLI11 fills during app.parse; va must therefore
  // stay alive until parsing ends, as it does in parseCommandLine's frame.
  CLI::App* verify = app->add_subcommand("verify", "Check signatures strictly; one line (or JSON object) per item.");
  verify->add_flag("-v,--verbose", va.verbose,
                   "also list the members of an archive or folder that are not code, and report on standard error "
                   "each nested code object checked, the English detail of a failure, "
                   "every added, modified and missing resource, and the clause of a failed requirement");
  // Stored as a single string, exactly as given; the field stays nullopt when the option is
  // absent.
  verify
      ->add_option("-R,--requirement", va.requirement,
                   "each item must also satisfy this code requirement: -R 'TEXT' or -R='TEXT' for the text "
                   "itself (e.g. 'anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"'), "
                   "-R FILE for a file holding requirement text or a compiled requirement")
      ->type_name("REQUIREMENT");
  verify
      ->add_option("--previous", va.previous,
                   "each item must satisfy the designated requirement of OLD, the earlier version it replaces "
                   "(an app, or an archive, disk image or package holding one)")
      ->type_name("OLD");
  // Its dependence on --previous is not expressed in CLI11; parseCommandLine checks it after
  // parsing.
  verify->add_flag("--require-newer", va.requireNewer,
                   "with --previous: each item's CFBundleVersion must be newer than OLD's, compared as Sparkle-style "
                   "updaters compare versions (1.10 > 1.9, 1.0 > 1.0b2; rule require-newer)");
  verify
      ->add_option("--team", va.policy.team,
                   "the top code and every nested item must be signed with a certificate for this team, of any "
                   "kind (Developer ID, Apple Development, ...)")
      ->type_name("ID");
  verify->add_flag("--require-runtime", va.policy.requireRuntime,
                   "the top code and every nested executable (app, helper, command-line tool, XPC service, app "
                   "extension, login item, privileged helper) must have the hardened runtime enabled; frameworks "
                   "and libraries run under their host's runtime and are not held to it");
  verify->add_flag("--require-developer-id", va.policy.requireDeveloperId,
                   "the top code and every nested item must be signed with a Developer ID Application certificate "
                   "issued by Apple");
  verify->add_flag("--require-timestamp", va.policy.requireTimestamp,
                   "the top code and every nested item must carry a secure timestamp (a signing time is not one)");
  // expected(1) makes each occurrence take exactly one key instead of also swallowing the
  // positional paths that follow, and TakeAll keeps every occurrence, so "--forbid-entitlement a
  // --forbid-entitlement b" yields both keys.
  verify
      ->add_option("--forbid-entitlement", va.policy.forbiddenEntitlements,
                   "neither the top code nor any nested item may hold this entitlement with a value other than false "
                   "(repeatable), e.g. com.apple.security.get-task-allow; the value found is reported")
      ->type_name("KEY")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  verify->add_flag("--require-notarized", va.policy.requireNotarized,
                   "the top code must carry a stapled notarization ticket, signed by Apple, that lists its cdhashes "
                   "(checked offline: a ticket revoked since is not known)");
  verify->add_flag("--require-signed-container", va.policy.requireSignedContainer,
                   "a disk image or installer package must carry a signature of its own (an unsigned one is "
                   "otherwise reported as \"not signed\", not failed: the code inside must be signed either way)");
  verify->add_flag("--notarization", va.policy.notarization,
                   "preflight for Apple's notary service: every Mach-O file anywhere in the code (nested code, "
                   "privileged helpers, files sealed as data, archives inside) must be signed with a Developer ID "
                   "Application certificate, carry a secure timestamp, link the macOS 10.9 SDK or later and not "
                   "request com.apple.security.get-task-allow; every executable must have the hardened runtime. "
                   "Each problem names the file, its architectures, the notary's sentence and the value found "
                   "(rule notarization, exit status 3)");
  verify->add_flag("--json", va.json,
                   "one JSON object per item: path, valid, status, description, detail (the verdict), signature "
                   "(the signature and its seals alone), requirements, rules, ticket, differences, "
                   "requirementFailure, policy; an item that could not be checked: path, error");
  addArchiveLimit(verify, verifyLimit);
  // Required, so a verify with no path raises CLI::RequiredError, which parseCommandLine rewords
  // as a plainer message.
  verify->add_option("paths", va.paths, "bundles, executables, archives (zip, tar), disk images or installer packages")
      ->required()
      ->type_name("PATH");
  verify->footer(kVerifyFooter);
  return verify;
}

CLI::App* addDisplayCommand(CLI::App* app, DisplayArgs& da, std::string& displayLimit) {
  CLI::App* display = app->add_subcommand("display", "Show what each signature says, without hashing the code.");
  display->add_flag("--json", da.json, "one JSON object per item");
  display->add_flag("-v,--verbose", da.verbose, "also list the members of an archive or folder that are not code");
  display->add_flag(
      "--entitlements", da.entitlements,
      "add the entitlements as their XML (JSON: entitlementsXml; the entitlements object is always there)");
  display->add_flag("--requirements", da.requirements, "add every internal requirement as text (JSON: requirements)");
  addArchiveLimit(display, displayLimit);
  // Like verify, a missing path here is reworded by parseCommandLine's RequiredError branch.
  display->add_option("paths", da.paths, "bundles, executables, archives (zip, tar), disk images or installer packages")
      ->required()
      ->type_name("PATH");
  display->footer(kDisplayFooter);
  return display;
}

CLI::App* addSignCommand(CLI::App* app, SignArgs& sa) {
  CLI::App* sign = app->add_subcommand(
      "sign",
      "Sign a file or a bundle (ad hoc unless --identity). A directory is signed as a bundle: nested code must\n"
      "already be signed (or --deep signs it first), CodeResources seals the resources, and the main executable\n"
      "carries the signature (embedded for Mach-O, as files in _CodeSignature for any other executable).");
  // expected(2) demands exactly two values, the key file then the chain file;
  // --timestamp-authority below takes its two the same way.
  sign->add_option("--identity", sa.identity, "sign with this key and certificate chain (leaf first)")
      ->expected(2)
      ->type_name("KEY.pem CHAIN.pem");
  sign->add_option("--identifier", sa.identifier, "signing identifier (default: the file name)")->type_name("ID");
  sign->add_option("--team", sa.team, "team identifier")->type_name("TEAMID");
  sign->add_option("--hash", sa.hashes, "CodeDirectory hash types: sha1,sha256,sha256t,sha384 (default sha256)")
      ->type_name("LIST");
  // Kept as text: parseCommandLine converts none of the sign options, unlike the archive limit of
  // verify and display.
  sign->add_option("--page-size", sa.pageSize,
                   "page size in bytes (power of two) or 0 for one hash over the whole file")
      ->type_name("N");
  sign->add_option("--flags", sa.flags, "CodeDirectory flags: a number or names (runtime,expires,...)")
      ->type_name("FLAGS");
  sign->add_option("--cd-version", sa.cdVersion, "force the CodeDirectory version (e.g. 0x20400)")->type_name("V");
  sign->add_option("--info-plist", sa.infoPlist, "bind this Info.plist (special slot 1)")->type_name("FILE");
  sign->add_option("--resources", sa.resources, "bind this CodeResources (special slot 3)")->type_name("FILE");
  sign->add_option("--requirements", sa.requirements, "requirement-set blob to embed (default: empty set)")
      ->type_name("FILE");
  sign->add_option("--entitlements", sa.entitlements, "XML entitlements plist")->type_name("FILE");
  sign->add_option("--entitlements-der", sa.entitlementsDer, "DER entitlements")->type_name("FILE");
  sign->add_flag("--xattr", sa.xattr, "non-Mach-O files: store the signature in user.com.apple.cs.* attributes");
  sign->add_option("--signature-dir", sa.signatureDir, "non-Mach-O files: store the signature as files in DIR")
      ->type_name("DIR");
  sign->add_option("--timestamp-authority", sa.tsa, "add a timestamp made by this authority")
      ->expected(2)
      ->type_name("KEY.pem CHAIN.pem");
  sign->add_option("--timestamp-time", sa.timestampTime, "time of the timestamp (seconds since 1970)")->type_name("T");
  sign->add_option("--signing-time", sa.signingTime, "signing time attribute (seconds since 1970)")->type_name("T");
  sign->add_flag("--deep", sa.deep, "bundles: sign every nested code object first (inside-out)");
  sign->add_flag("--no-signing-time", sa.noSigningTime, "omit the signing time attribute");
  sign->add_option("path", sa.path, "the file or bundle to sign")->required()->type_name("PATH");
  sign->footer(kSignFooter);
  return sign;
}

CLI::App* addUniversalCommand(CLI::App* app, UniversalArgs& ua) {
  CLI::App* universal =
      app->add_subcommand("universal", "Combine thin Mach-O files into one universal file (like lipo).");
  // Both are required: -o names the output, and at least one positional thin file must follow.
  universal->add_option("-o", ua.out, "the universal file to write")->required()->type_name("OUT");
  universal->add_option("thin", ua.inputs, "thin Mach-O files")->required()->type_name("THIN");
  universal->footer(kUniversalFooter);
  return universal;
}

}  // namespace

// The parse runs in three steps: a name check ahead of CLI11, the CLI11 parse with its errors
// mapped to statuses, and then the checks that need the whole parsed command.
std::variant<Command, int> parseCommandLine(int argc, char** argv) {
  // A first argument not starting with '-' must be a command; checking it before CLI11 gives
  // "unknown command" plus the command list. An empty first argument fails here too. Arguments
  // such as --help or --version pass through to CLI11.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string first = argv[1];
    if (first != "verify" && first != "display" && first != "sign" && first != "universal")
      return usage("unknown command '" + first + "'");
  }

  CLI::App app{kDescription, "quorvel-codesign"};
  app.set_version_flag("--version", "quorvel-codesign " QV_VERSION " (commit " QV_COMMIT ")");
  // Exactly one command; giving none or two makes app.parse throw, and that error goes through
  // usage.
  app.require_subcommand(1, 1);
  app.footer(kFooter);

  // The structs and limit strings live in this frame because the registered options refer to them;
  // they are moved out only after parsing.
  VerifyArgs va;
  std::string verifyLimit;
  CLI::App* verify = addVerifyCommand(&app, va, verifyLimit);
  DisplayArgs da;
  std::string displayLimit;
  CLI::App* display = addDisplayCommand(&app, da, displayLimit);
  SignArgs sa;
  CLI::App* sign = addSignCommand(&app, sa);
  UniversalArgs ua;
  CLI::App* universal = addUniversalCommand(&app, ua);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 signals --help and --version as a ParseError with exit code 0. The text is built into
    // a stream and written with writeOut, so a failed write throws OutputError out of this
    // function instead of returning a status; whatever lands in err is dropped.
    if (e.get_exit_code() == 0) {
      // --help, --version: on standard output, which must take them.
      std::ostringstream out, err;
      app.exit(e, out, err);
      writeOut(out.str());
      return kExitOk;
    }
    // The one argument these commands cannot do without, said in plain words.
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
      // *verify is true when the verify command was seen; the plain message applies only when its
      // paths stayed empty, and any other missing option keeps CLI11's text.
      if (*verify && va.paths.empty()) return usage("verify: a PATH to check is required");
      if (*display && da.paths.empty()) return usage("display: a PATH to show is required");
    }
    return usage(e.what());
  }

  // These checks need the finished parse: --require-newer without --previous, and converting the
  // limit text. A UsageError from either goes through the same usage output.
  try {
    if (*verify) {
      if (va.requireNewer && !va.previous) throw UsageError("verify: --require-newer needs --previous OLD");
      // Only a given limit replaces maxBytes; otherwise the ArchiveLimits default stays.
      if (!verifyLimit.empty()) va.limits.maxBytes = parseSize(verifyLimit);
      return Command(std::move(va));
    }
    if (*display) {
      if (!displayLimit.empty()) da.limits.maxBytes = parseSize(displayLimit);
      return Command(std::move(da));
    }
    if (*sign) return Command(std::move(sa));
    if (*universal) return Command(std::move(ua));
  } catch (const UsageError& e) {
    return usage(e.what());
  }
  // Reached only when parsing succeeded but none of the four command objects reports having been
  // seen.
  return usage("missing command");
}

}  // namespace qv::tool
