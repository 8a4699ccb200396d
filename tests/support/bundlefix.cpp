/*
 * Builds on-disk fixtures for bundle tests: copies of corpus items whose link-text files are
 * turned back into symbolic links, a small signed Demo.app with an optional nested helper, and
 * binary property lists that carry an added chain of arrays. restoreCorpusSymlinks first collects
 * every path with nftw. It then gathers candidate links from CodeResources seals and from
 * framework layout, and only afterwards replaces files, so the walk never sees its own changes.
 * BinaryPlistWriter keeps objects in the order they are added. Each add returns the index that
 * later objects use as a reference, and finish lays the objects out.
 */
#include "bundlefix.h"

#include <fcntl.h>
#include <ftw.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "qvtest.h"
#include "signing/bundlesigner.h"

namespace qvtest {

std::string infoPlistXml(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : strings) entries.emplace_back(key, plistString(value));
  return xmlPlist(entries);
}

int run(const std::vector<std::string>& argv, std::string* output) {
  Command c;
  c.program = findProgram(argv.at(0));
  c.argv = argv;
  c.env = currentEnvironment();
  ProcessResult r = runProcess(c);
  if (output) *output = r.out + r.err;
  return r.status;
}

namespace {
// nftw's callback takes no user pointer, so paths gather in this namespace-level list, which
// restoreCorpusSymlinks clears before each walk and moves out after it.
std::vector<std::string> g_walk;
int collect(const char* p, const struct stat*, int, struct FTW*) {
  g_walk.emplace_back(p);
  return 0;
}

bool isRegular(const std::string& p, off_t* size = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// symlink fails on an existing path, so the file is unlinked first; a failure of either step
// returns false.
bool replaceWithLink(const std::string& p, const std::string& target) {
  if (::unlink(p.c_str()) != 0) return false;
  return ::symlink(target.c_str(), p.c_str()) == 0;
}

// Appends (base/key, target) for each entry whose value is a dictionary with a string "symlink"; a
// null or non-dictionary files adds nothing. Example: base "/x/A.app/Contents", key
// "Frameworks/F.framework/Versions/Current" and symlink "A" give the joined path with target "A".
void sealedLinks(plist_t files, const std::string& base, std::vector<std::pair<std::string, std::string>>& out) {
  if (!files || plist_get_node_type(files) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(files, &it);
  char* key = nullptr;
  plist_t val = nullptr;
  for (plist_dict_next_item(files, it, &key, &val); key; plist_dict_next_item(files, it, &key, &val)) {
    if (plist_get_node_type(val) == PLIST_DICT) {
      plist_t link = plist_dict_get_item(val, "symlink");
      if (link && plist_get_node_type(link) == PLIST_STRING) {
        char* t = nullptr;
        plist_get_string_val(link, &t);
        if (t) out.emplace_back(base + "/" + key, t);
        free(t);
      }
    }
    free(key);
    key = nullptr;
  }
  free(it);
}
}  // namespace

int restoreCorpusSymlinks(const std::string& root) {
  g_walk.clear();
  ::nftw(root.c_str(), collect, 16, FTW_PHYS);
  std::vector<std::string> walk = std::move(g_walk);
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& p : walk) {
    auto slash = p.find_last_of('/');
    std::string dir = p.substr(0, slash), name = p.substr(slash + 1);
    off_t size = 0;
    // "/_CodeSignature" is 15 characters, and base is dir with it cut off, so
    // "/x/A.app/Contents/_CodeSignature" gives "/x/A.app/Contents", the folder that the seal's
    // keys are joined to.
    if (name == "CodeResources" && dir.size() > 15 && dir.compare(dir.size() - 15, 15, "/_CodeSignature") == 0) {
      std::string bytes = readFile(p);
      plist_t plist = nullptr;
      plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &plist);
      if (plist) {
        std::string base = dir.substr(0, dir.size() - 15);
        // files2 entries go into links before files entries; once a path is replaced, done makes
        // every later entry for it be skipped.
        sealedLinks(plist_dict_get_item(plist, "files2"), base, links);
        sealedLinks(plist_dict_get_item(plist, "files"), base, links);
        plist_free(plist);
      }
      continue;
    }
    // Only regular files of 1 to 255 bytes count as possible link text here; the lstat in
    // isRegular also passes over entries that are already links.
    if (!isRegular(p, &size) || size == 0 || size > 255) continue;
    std::string content = readFile(p);
    if (content.find('\n') != std::string::npos || content.find('\0') != std::string::npos) continue;
    bool inFramework = dir.size() > 10 && dir.compare(dir.size() - 10, 10, ".framework") == 0;
    bool isCurrent = name == "Current" && dir.size() > 9 && dir.compare(dir.size() - 9, 9, "/Versions") == 0;
    // rfind(..., 0) == 0 tests for a prefix. Two layouts qualify: an entry directly inside
    // X.framework whose text starts with "Versions/", such as "Versions/Current/Resources", and
    // X/Versions/Current whose text is a single name such as "A".
    if ((inFramework && content.rfind("Versions/", 0) == 0) || (isCurrent && content.find('/') == std::string::npos))
      links.emplace_back(p, content);
  }
  int restored = 0;
  std::set<std::string> done;
  for (const auto& [p, target] : links) {
    // Each file is read again, so it is replaced only while it is still regular and holds exactly
    // the target text; a sealed link whose copy holds other content stays a file.
    if (done.count(p) || !isRegular(p) || readFile(p) != target) continue;
    if (replaceWithLink(p, target)) {
      ++restored;
      done.insert(p);
    }
  }
  return restored;
}

std::string copyCorpusItem(const std::string& src, const std::string& dir) {
  std::string dst = dir + "/" + src.substr(src.find_last_of('/') + 1);
  if (run({"cp", "-a", src, dst}) != 0) throw std::runtime_error("cannot copy " + src);
  // Owner write permission lets tests alter the copy and lets link restoration unlink inside it;
  // chmod's status is not checked.
  run({"chmod", "-R", "u+w", dst});
  restoreCorpusSymlinks(dst);
  return dst;
}

namespace {

// An ELF identification, so that the signer seals the executable as a plain file.
const std::string kElfStart(
    "\x7f"
    "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
    16);

// All files under Contents are written before signBundle runs on the finished tree; the identifier
// is "com.quorvel.test." plus name, and edit reaches the signer through BundleSignOptions.
void signedBundleAt(const std::string& app, const std::string& name, const CodeResourcesEdit& edit) {
  const std::string c = app + "/Contents";
  writeFile(c + "/Info.plist",
            infoPlistXml({{"CFBundleExecutable", name}, {"CFBundleIdentifier", "com.quorvel.test." + name}}));
  writeFile(c + "/MacOS/" + name, kElfStart + std::string(5000, 'x'), 0755);
  writeFile(c + "/Resources/a.txt", "alpha\n");
  writeFile(c + "/Resources/en.lproj/Localizable.strings", "\"a\" = \"a\";\n");
  qv::cs::BundleSignOptions options;
  options.editCodeResources = edit;
  qv::cs::signBundle(app, options);
}

// Writes the low size bytes of v, most significant first: v = 0x0102 with size 4 appends 00 00 01
// 02.
void putBE(std::vector<uint8_t>& out, uint64_t v, unsigned size) {
  for (unsigned i = size; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}

// An object's marker with its count: in the marker below 15, else as an 8-byte integer after it.
std::vector<uint8_t> head(unsigned type, uint64_t count) {
  std::vector<uint8_t> out;
  if (count < 15) {
    // Example: a 3-byte string (type 0x5) starts with 0x53, while a 20-byte one starts with 0x5F,
    // then 0x13, then 00 00 00 00 00 00 00 14, the same 8-byte integer form that node() writes for
    // unsigned values.
    out.push_back(uint8_t(type << 4 | count));
  } else {
    out.push_back(uint8_t(type << 4 | 0xF));
    out.push_back(0x13);
    putBE(out, count, 8);
  }
  return out;
}

// Objects of a binary list, each referring to others by index (4 bytes).
class BinaryPlistWriter {
 public:
  uint32_t add(std::vector<uint8_t> object) {
    objects_.push_back(std::move(object));
    return uint32_t(objects_.size() - 1);
  }

  uint32_t text(unsigned type, const char* p, uint64_t n) {
    std::vector<uint8_t> o = head(type, n);
    o.insert(o.end(), p, p + n);
    return add(std::move(o));
  }

  // count is written in the marker separately from refs, because dict passes its key references
  // followed by its value references, with count equal to the number of pairs.
  uint32_t container(unsigned type, const std::vector<uint32_t>& refs, uint64_t count) {
    std::vector<uint8_t> o = head(type, count);
    for (uint32_t r : refs) putBE(o, r, 4);
    return add(std::move(o));
  }

  // Children are added before their container, so each container refers only to lower indexes;
  // every node becomes its own object, equal strings included.
  uint32_t node(plist_t n) {
    uint64_t length = 0;
    switch (plist_get_node_type(n)) {
      case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(n, &v);
        return add({uint8_t(v ? 0x09 : 0x08)});
      }
      case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(n, &v);
        std::vector<uint8_t> o{0x13};
        putBE(o, v, 8);
        return add(std::move(o));
      }
      case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(n, &v);
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        std::vector<uint8_t> o{0x23};
        putBE(o, bits, 8);
        return add(std::move(o));
      }
      case PLIST_STRING: {
        const char* p = plist_get_string_ptr(n, &length);
        return text(0x5, p, length);
      }
      case PLIST_DATA: {
        const char* p = plist_get_data_ptr(n, &length);
        return text(0x4, p, length);
      }
      case PLIST_ARRAY: {
        std::vector<uint32_t> refs;
        for (uint32_t i = 0; i < plist_array_get_size(n); ++i) refs.push_back(node(plist_array_get_item(n, i)));
        return container(0xA, refs, refs.size());
      }
      case PLIST_DICT:
        return dict(n, {});
      default:
        throw std::runtime_error("binaryPlistWithChain: a node of a type it does not write");
    }
  }

  // A dictionary's entries, then the extra ones.
  uint32_t dict(plist_t n, const std::vector<std::pair<std::string, uint32_t>>& extra) {
    std::vector<uint32_t> keys, values;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(n, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(n, it, &key, &value);
      if (!value) break;
      keys.push_back(text(0x5, key, std::strlen(key)));
      std::free(key);
      values.push_back(node(value));
    }
    std::free(it);
    // Extra values are indexes of objects already added, such as the array chain; only their key
    // strings become new objects.
    for (const auto& [key, value] : extra) {
      keys.push_back(text(0x5, key.data(), key.size()));
      values.push_back(value);
    }
    const uint64_t count = keys.size();
    keys.insert(keys.end(), values.begin(), values.end());
    return container(0xD, keys, count);
  }

  // Layout: "bplist00", the objects in index order, a table of 8-byte offsets, then a 32-byte
  // trailer of six zero bytes, offset size, reference size, object count, root index and table
  // offset. With the single object 09, that object sits at offset 8 and the table at 9.
  std::vector<uint8_t> finish(uint32_t root) const {
    std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t table = out.size();
    for (uint64_t off : offsets) putBE(out, off, 8);
    out.insert(out.end(), 6, 0);
    out.push_back(8);  // offset size
    out.push_back(4);  // reference size
    putBE(out, objects_.size(), 8);
    putBE(out, root, 8);
    putBE(out, table, 8);
    return out;
  }

 private:
  std::vector<std::vector<uint8_t>> objects_;
};

}  // namespace

std::string signedApp(const std::string& dir, const CodeResourcesEdit& edit, const CodeResourcesEdit& helperEdit) {
  const std::string app = dir + "/Demo.app";
  // The helper is signed first, so its signature is already in place when Demo, whose tree
  // contains it, is signed; without helperEdit no helper is made.
  if (helperEdit) signedBundleAt(app + "/Contents/Library/LoginItems/Helper.app", "Helper", helperEdit);
  signedBundleAt(app, "Demo", edit);
  return app;
}

std::vector<uint8_t> binaryPlistWithChain(std::span<const uint8_t> xml, const std::string& key, size_t levels,
                                          size_t refs) {
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(xml.data()), uint32_t(xml.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) throw std::runtime_error("binaryPlistWithChain: no dictionary");
  BinaryPlistWriter w;
  uint32_t next = w.add({0x09});
  // Each level is an array of refs copies of the previous index: levels 2 and refs 3 give object 1
  // = [0,0,0] and object 2 = [1,1,1], which expands to 9 references to true.
  for (size_t level = 0; level < levels; ++level) next = w.container(0xA, std::vector<uint32_t>(refs, next), refs);
  // The root's own entries come after the chain, which joins as an extra entry under key; this
  // dictionary is the written root.
  const uint32_t top = w.dict(root, {{key, next}});
  plist_free(root);
  return w.finish(top);
}

}  // namespace qvtest
