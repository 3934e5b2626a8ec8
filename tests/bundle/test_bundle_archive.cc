// SPDX-License-Identifier: Apache-2.0
// Bundles in-process: made, read back byte for byte from a tar and from a
// directory, every refusal of an archive's entries, of a directory's files
// and of signatures and keys, and keys that interoperate with openssl.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bundle_test_util.h"

namespace {

using namespace bundle_test;
using test_support::file_text;
using test_support::write_file;

std::string sha(const std::string &bytes) {
    return bundle_sha512_hex(bytes);
}

// Every byte at offset 0.. of the descriptor.
std::string fd_bytes(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A key of another kind, as a public-key PEM file.
void write_foreign_key(const std::string &path, bool rsa) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(rsa ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256"),
                                                            EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), BIO_free);
    ASSERT_TRUE(key && bio && PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1);
}

// A signed bundle in both forms, made from the example manifest.
class Bundles : public testing::Test {
  public:
    keys_s keys;
    test_support::temp_dir work{"fu-bundle"};
    std::string images_dir = work / "images";
    std::string dir = work / "larch.d";
    std::string tar = work / "larch.fub";
    std::string manifest, signature;
    std::vector<image_s> imgs = images();
    bundle_options_s options;

    void SetUp() override {
        ASSERT_FALSE(keys.fingerprint.empty());
        mkdir(images_dir.c_str(), 0755);
        for (const image_s &i : imgs)
            write_file(images_dir + "/" + i.file, i.bytes);
        write_file(work / "in.json",
                   replaced(k_manifest, R"("target": "cpld")", R"("notes": "rev B", "target": "cpld")"));
        bundle_error_s error;
        ASSERT_TRUE(bundle_create(work / "in.json", images_dir, keys.private_key, dir, &error, BUNDLE_FORM_DIRECTORY))
            << error.message;
        ASSERT_TRUE(bundle_create(work / "in.json", images_dir, keys.private_key, tar, &error)) << error.message;
        manifest = file_text(dir + "/manifest.json");
        signature = file_text(dir + "/manifest.json.sig");
        options.trust_dir = keys.trust;
        options.temp_dir = work / "tmp";
        mkdir(options.temp_dir.c_str(), 0700);
    }

    entry_s m() const { return {"manifest.json", manifest}; }
    entry_s s() const { return {"manifest.json.sig", signature}; }
    entry_s img(size_t i) const { return {imgs[i].file, imgs[i].bytes}; }

    bundle_error_s refusal(const std::string &path) {
        bundle_s b;
        bundle_error_s error;
        EXPECT_FALSE(bundle_open(path, options, &b, &error)) << path;
        return error;
    }
};

TEST_F(Bundles, CreateCompletesTheManifestInPlaceSignsItAndReadsBackByteForByte) {
    // The members in their documented order, an unknown one kept after them.
    const doc_json completed = doc_json::parse(
        R"({"bundle_format":1,"release":{"name":"larch-fw","version":"2.15.0"},)"
        R"("compatible":{"boards":["0x00010042"],"asics":["larch"]},)"
        R"("requires":[{"id":"lc-not-rip","field":"identity.life_cycle","op":"ne","value":"rip"},)"
        R"({"id":"layout-5","field":"identity.ipc_version","op":"ge","value":5}],)"
        R"("components":[{"file":"fw.bin","target":["fw-a","fw-b"],"version":"2.15.0-E-3","size":2621440,)"
        R"("sha512":")" +
        sha(imgs[0].bytes) +
        R"("},{"file":"dtb.bin","target":["dtb","dtb-b"],"size":4096,)"
        R"("sha512":")" +
        sha(imgs[1].bytes) + R"("},{"file":"cpld.bin","target":"cpld","size":48,"sha512":")" + sha(imgs[2].bytes) +
        R"(","notes":"rev B"}]})");
    const std::string expected = completed.dump(2) + "\n";
    EXPECT_EQ(manifest, expected);
    for (const std::string &path : {tar, dir}) {
        bundle_s b;
        bundle_error_s error;
        ASSERT_TRUE(bundle_open(path, options, &b, &error)) << error.message;
        EXPECT_EQ(b.manifest_bytes, expected);
        EXPECT_EQ(b.manifest_sha256, bundle_sha256_hex(expected));
        EXPECT_TRUE(b.is_signed);
        EXPECT_EQ(b.signer, keys.fingerprint);
        EXPECT_EQ(b.signer_key_path, keys.trust + "/release.pem");
        ASSERT_EQ(b.images.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(fd_bytes(b.images[i].fd.fd), imgs[i].bytes) << imgs[i].file;
            EXPECT_EQ(b.images[i].sha512, sha(imgs[i].bytes));
            EXPECT_EQ(bundle_image_changed(b.images[i]), "");
        }
        EXPECT_EQ(doc_dump(bundle_show(b)),
                  R"({"path":")" + path + R"(","form":")" + (path == tar ? "tar" : "directory") +
                      R"(","release":{"name":"larch-fw","version":"2.15.0"},"manifest_sha256":")" +
                      bundle_sha256_hex(expected) + R"(","signed":true,"signer":")" + keys.fingerprint +
                      R"(","compatible":{"boards":["0x00010042"],"asics":["larch"]},"requires":[{"id":"lc-not-rip",)"
                      R"("field":"identity.life_cycle","op":"ne","value":"rip"},{"id":"layout-5",)"
                      R"("field":"identity.ipc_version","op":"ge","value":5}],"components":[{"file":"fw.bin",)"
                      R"("target":["fw-a","fw-b"],"version":"2.15.0-E-3","size":2621440,"sha512":")" +
                      sha(imgs[0].bytes) +
                      R"("},{"file":"dtb.bin","target":["dtb","dtb-b"],"version":"",)"
                      R"("size":4096,"sha512":")" +
                      sha(imgs[1].bytes) +
                      R"("},{"file":"cpld.bin","target":"cpld","version":"","size":48,)"
                      R"("sha512":")" +
                      sha(imgs[2].bytes) + R"("}]})");
        // An archive's images are unlinked copies: nothing stays in the temporary directory.
        EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir));
    }
}

TEST_F(Bundles, ATarIsDeterministicManifestFirstThenSignatureThenImagesInOrder) {
    bundle_error_s error;
    ASSERT_TRUE(bundle_create(work / "in.json", images_dir, keys.private_key, work / "again.fub", &error));
    EXPECT_EQ(file_text(work / "again.fub"), file_text(tar));
    struct stat st {};
    ASSERT_EQ(stat(tar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    ASSERT_EQ(archive_read_open_filename(a.get(), tar.c_str(), 10240), ARCHIVE_OK);
    std::vector<std::string> names;
    archive_entry *e = nullptr;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
        names.push_back(archive_entry_pathname(e));
        EXPECT_EQ(archive_entry_mode(e), AE_IFREG | 0644);
        EXPECT_EQ(archive_entry_mtime(e), 0);
        EXPECT_EQ(archive_entry_uid(e), 0);
        EXPECT_EQ(archive_entry_gid(e), 0);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "manifest.json.sig", "fw.bin", "dtb.bin", "cpld.bin"}));
    EXPECT_EQ(file_text(dir + "/manifest.json.sig").size(), 64u);
}

TEST_F(Bundles, ReadsATopDirectoryAndCompressedArchives) {
    ASSERT_TRUE(write_tar(work / "top.tar", {{"larch-2.15.0/", "", AE_IFDIR},
                                             {"larch-2.15.0/manifest.json", manifest},
                                             {"larch-2.15.0/manifest.json.sig", signature},
                                             {"larch-2.15.0/fw.bin", imgs[0].bytes},
                                             {"larch-2.15.0/dtb.bin", imgs[1].bytes},
                                             {"larch-2.15.0/cpld.bin", imgs[2].bytes}}));
    ASSERT_TRUE(write_tar(work / "dot.tar.gz",
                          {{"./", "", AE_IFDIR},
                           {"./manifest.json", manifest},
                           {"./manifest.json.sig", signature},
                           {"./cpld.bin", imgs[2].bytes},
                           {"./dtb.bin", imgs[1].bytes},
                           {"./fw.bin", imgs[0].bytes}},
                          true));
    for (const char *name : {"top.tar", "dot.tar.gz"}) {
        bundle_s b;
        bundle_error_s error;
        EXPECT_TRUE(bundle_open(work / name, options, &b, &error)) << name << ": " << error.message;
        EXPECT_EQ(fd_bytes(b.images[0].fd.fd), imgs[0].bytes);
    }
}

struct archive_case_s {
    const char *name;
    std::vector<entry_s> (*entries)(const Bundles &f);
    const char *check;
    const char *message;
};
void PrintTo(const archive_case_s &c, std::ostream *os) {
    *os << c.name;
}

class BundleArchiveRefuses : public Bundles, public testing::WithParamInterface<archive_case_s> {};

const archive_case_s k_archive_cases[] = {
    {"Parent",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"../fw.bin", "x"}};
     },
     "archive_entry", R"(entry ../fw.bin climbs out of the bundle with "..")"},
    {"Absolute",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"/fw.bin", "x"}};
     },
     "archive_entry", "entry /fw.bin is an absolute path"},
    {"Deeper",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw/fw.bin", "x"}};
     },
     "archive_entry", "entry fw/fw.bin lies outside the bundle's top directory (none)"},
    {"TwoLevels",
     [](const Bundles &f) {
         return std::vector<entry_s>{{"top/manifest.json", f.manifest}, {"top/a/fw.bin", "x"}};
     },
     "archive_entry", "entry top/a/fw.bin lies deeper than the bundle's top directory"},
    {"Symlink",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw.bin", "", AE_IFLNK, "/etc/passwd"}};
     },
     "archive_entry", "entry fw.bin is a symbolic link; a bundle holds regular files only"},
    {"Hardlink",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), f.img(1), {"fw.bin", "", 0, "dtb.bin", true}};
     },
     "archive_entry", "entry fw.bin is a hard link; a bundle holds regular files only"},
    {"Device",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw.bin", "", AE_IFCHR}};
     },
     "archive_entry", "entry fw.bin is a device; a bundle holds regular files only"},
    {"Fifo",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw.bin", "", AE_IFIFO}};
     },
     "archive_entry", "entry fw.bin is a FIFO; a bundle holds regular files only"},
    {"Subdirectory",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"sub/", "", AE_IFDIR}};
     },
     "archive_entry", "entry sub/ lies outside the bundle's top directory (none)"},
    {"ImageFirst",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.img(2), f.m(), f.s()};
     },
     "archive_entry", "entry cpld.bin comes before manifest.json; a bundle begins with its manifest"},
    {"SignatureAfterImages",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.img(0), f.s()};
     },
     "unsigned",
     "the bundle is unsigned (no manifest.json.sig follows manifest.json), and unsigned bundles are not allowed"},
    {"ManifestTwice",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), f.m()};
     },
     "archive_entry", "entry manifest.json appears twice"},
    {"ImageTwice",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), f.img(2), f.img(2)};
     },
     "archive_entry", "entry cpld.bin appears twice"},
    {"NoManifest", [](const Bundles &) { return std::vector<entry_s>{}; }, "manifest",
     "the bundle holds no manifest.json"},
    {"Missing",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), f.img(0), f.img(1)};
     },
     "missing_image", "cpld.bin is named by the manifest but not in the bundle"},
    {"Extra",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), f.img(0), f.img(1), f.img(2), {"notes.txt", "x"}};
     },
     "extra_image", "notes.txt is in the bundle but not in the manifest"},
    {"Size",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw.bin", f.imgs[0].bytes + "x"}};
     },
     "size", "fw.bin holds 2621441 bytes, the manifest says 2621440"},
    {"NameWithALineBreak",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), f.s(), {"fw\n.bin", "x"}};
     },
     "extra_image", "fw\\x0a.bin is in the bundle but not in the manifest"},
    {"UntrustedBeforeImages",
     [](const Bundles &f) {
         return std::vector<entry_s>{
             {"manifest.json", replaced(f.manifest, "2.15.0", "2.15.1")}, f.s(), {"fw.bin", "not the image"}};
     },
     "untrusted", nullptr},
    {"ShortSignature",
     [](const Bundles &f) {
         return std::vector<entry_s>{f.m(), {"manifest.json.sig", f.signature.substr(1)}};
     },
     "signature", "manifest.json.sig holds 63 bytes, not an Ed25519 signature (64)"},
};

TEST_P(BundleArchiveRefuses, WithItsCheckAndOneLine) {
    ASSERT_TRUE(write_tar(work / "case.tar", GetParam().entries(*this)));
    const bundle_error_s error = refusal(work / "case.tar");
    EXPECT_EQ(error.check, GetParam().check);
    EXPECT_EQ(error.message, GetParam().message != nullptr
                                 ? GetParam().message
                                 : "manifest.json's signature verifies with none of the keys in " + keys.trust);
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleArchiveRefuses, testing::ValuesIn(k_archive_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bundles, RefusesADigestThatDiffersInEitherForm) {
    std::string changed = imgs[1].bytes;
    changed[100] ^= 1;
    ASSERT_TRUE(write_tar(work / "case.tar", {m(), s(), img(0), {"dtb.bin", changed}, img(2)}));
    write_file(dir + "/dtb.bin", changed);
    const std::string message =
        "dtb.bin: its SHA-512 " + sha(changed) + " differs from the manifest's " + sha(imgs[1].bytes);
    for (const std::string &path : {work / "case.tar", dir}) {
        const bundle_error_s error = refusal(path);
        EXPECT_EQ(error.check, "sha512");
        EXPECT_EQ(error.message, message);
    }
}

TEST_F(Bundles, RefusesATruncatedArchiveAndAFileThatIsNoArchive) {
    const std::string whole = file_text(tar);
    write_file(work / "cut.fub", whole.substr(0, 512 * 4 + 1000000));
    bundle_error_s error = refusal(work / "cut.fub");
    EXPECT_EQ(error.check, "truncated");
    EXPECT_EQ(error.message, work / "cut.fub" + " ends early (reading fw.bin): Truncated tar archive");
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir));  // the part copied is gone with its descriptor
    write_file(work / "noise.fub", imgs[1].bytes);
    error = refusal(work / "noise.fub");
    EXPECT_EQ(error.check, "archive");
    EXPECT_EQ(error.message.rfind(work / "noise.fub" + " is not a tar archive this program reads: ", 0), 0u)
        << error.message;
}

struct directory_case_s {
    const char *name;
    void (*change)(const std::string &dir);
    const char *check;
    const char *message;
};
void PrintTo(const directory_case_s &c, std::ostream *os) {
    *os << c.name;
}

const directory_case_s k_directory_cases[] = {
    {"Symlink",
     [](const std::string &d) {
         unlink((d + "/cpld.bin").c_str());
         ASSERT_EQ(symlink("dtb.bin", (d + "/cpld.bin").c_str()), 0);
     },
     "archive_entry", "cpld.bin is a symbolic link; a bundle holds regular files only"},
    {"Fifo",
     [](const std::string &d) {
         unlink((d + "/fw.bin").c_str());
         ASSERT_EQ(mkfifo((d + "/fw.bin").c_str(), 0644), 0);
     },
     "archive_entry", "fw.bin is not a regular file"},
    {"Missing", [](const std::string &d) { unlink((d + "/dtb.bin").c_str()); }, "missing_image",
     "dtb.bin is named by the manifest but not in the bundle"},
    {"Extra", [](const std::string &d) { mkdir((d + "/notes").c_str(), 0755); }, "extra_image",
     "notes is in the bundle but not in the manifest"},
    {"Size", [](const std::string &d) { write_file(d + "/cpld.bin", std::string(49, 'c')); }, "size",
     "cpld.bin holds 49 bytes, the manifest says 48"},
    {"NoManifest", [](const std::string &d) { unlink((d + "/manifest.json").c_str()); }, "manifest",
     "the bundle holds no manifest.json"},
    {"LongSignature", [](const std::string &d) { write_file(d + "/manifest.json.sig", std::string(65, 's')); },
     "signature", "manifest.json.sig holds more than 64 bytes, not an Ed25519 signature (64)"},
};

class BundleDirectoryRefuses : public Bundles, public testing::WithParamInterface<directory_case_s> {};

TEST_P(BundleDirectoryRefuses, WithItsCheckAndOneLine) {
    GetParam().change(dir);
    const bundle_error_s error = refusal(dir);
    EXPECT_EQ(error.check, GetParam().check);
    EXPECT_EQ(error.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleDirectoryRefuses, testing::ValuesIn(k_directory_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the trust store and the signature file hold, and what is allowed.
struct signature_case_s {
    const char *name;
    void (*change)(Bundles &f, const std::string &trust);
    bool allow_unsigned;
    const char *check;    // "" opens
    const char *message;  // {trust} is the trust directory
};
void PrintTo(const signature_case_s &c, std::ostream *os) {
    *os << c.name;
}

const signature_case_s k_signature_cases[] = {
    {"Good", [](Bundles &, const std::string &) {}, false, "", ""},
    {"OtherKey",
     [](Bundles &f, const std::string &) {
         keys_s other;
         std::string sig, fingerprint;
         bundle_error_s error;
         ASSERT_TRUE(bundle_sign(other.private_key, f.manifest, &sig, &fingerprint, &error));
         write_file(f.dir + "/manifest.json.sig", sig);
     },
     false, "untrusted", "manifest.json's signature verifies with none of the keys in {trust}"},
    {"TamperedByte",
     [](Bundles &f, const std::string &) {
         write_file(f.dir + "/manifest.json", replaced(f.manifest, "larch-fw", "larch-fx"));
     },
     false, "untrusted", "manifest.json's signature verifies with none of the keys in {trust}"},
    {"UnsignedRefused", [](Bundles &f, const std::string &) { unlink((f.dir + "/manifest.json.sig").c_str()); }, false,
     "unsigned", "the bundle is unsigned (no manifest.json.sig), and unsigned bundles are not allowed"},
    {"UnsignedAllowed", [](Bundles &f, const std::string &) { unlink((f.dir + "/manifest.json.sig").c_str()); }, true,
     "", ""},
    {"RsaKeyTrusted", [](Bundles &, const std::string &t) { write_foreign_key(t + "/a-rsa.pem", true); }, false, "key",
     "{trust}/a-rsa.pem is not an Ed25519 public key (PEM) but holds a key of type RSA"},
    {"EcKeyTrusted", [](Bundles &, const std::string &t) { write_foreign_key(t + "/z-ec.pem", false); }, false, "key",
     "{trust}/z-ec.pem is not an Ed25519 public key (PEM) but holds a key of type EC"},
    {"PrivateKeyTrusted",
     [](Bundles &f, const std::string &t) { write_file(t + "/b.pem", file_text(f.keys.private_key)); }, false, "key",
     "{trust}/b.pem is not an Ed25519 public key (PEM) but holds no readable key"},
    {"OtherFilesPassedOver", [](Bundles &, const std::string &t) { write_file(t + "/README", "not a key"); }, false, "",
     ""},
    {"NoTrustStore", [](Bundles &, const std::string &t) { std::filesystem::remove_all(t); }, false, "untrusted",
     "the bundle is signed, but no key is trusted: cannot read the trusted keys in {trust}: No such file or directory"},
    {"EmptyTrustStore", [](Bundles &, const std::string &t) { unlink((t + "/release.pem").c_str()); }, false,
     "untrusted", "the bundle is signed, but {trust} holds no key (no file named *.pem)"},
};

class BundleSignature : public Bundles, public testing::WithParamInterface<signature_case_s> {};

TEST_P(BundleSignature, IsCheckedBeforeAnyImage) {
    const signature_case_s &t = GetParam();
    t.change(*this, keys.trust);
    options.allow_unsigned = t.allow_unsigned;
    // An image that the manifest does not describe: only a refusal before
    // the images are read names the signature.
    if (t.check[0] != '\0') write_file(dir + "/fw.bin", "not the image");
    bundle_s b;
    bundle_error_s error;
    const bool opened = bundle_open(dir, options, &b, &error);
    if (t.check[0] == '\0') {
        ASSERT_TRUE(opened) << error.message;
        EXPECT_EQ(b.signer, t.allow_unsigned ? "unsigned" : keys.fingerprint);
        EXPECT_EQ(b.is_signed, !t.allow_unsigned);
        return;
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(error.check, t.check);
    EXPECT_EQ(error.message, replaced(t.message, "{trust}", keys.trust));
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleSignature, testing::ValuesIn(k_signature_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bundles, AnUnsignedBundleMayLeaveSizesAndDigestsOutWhenAllowed) {
    const std::string lab = work / "lab";
    std::filesystem::copy(images_dir, lab);
    write_file(lab + "/manifest.json", k_manifest);
    bundle_s b;
    bundle_error_s error;
    options.allow_unsigned = true;
    ASSERT_TRUE(bundle_open(lab, options, &b, &error)) << error.message;
    EXPECT_EQ(b.images[2].size, 48u);
    EXPECT_EQ(b.images[2].sha512, sha(imgs[2].bytes));
    ASSERT_TRUE(bundle_create(work / "in.json", images_dir, "", work / "lab.fub", &error)) << error.message;
    EXPECT_TRUE(bundle_open(work / "lab.fub", options, &b, &error)) << error.message;
    EXPECT_EQ(b.signer, "unsigned");
}

struct create_case_s {
    const char *name;
    void (*change)(Bundles &f, std::string &key, std::string &output);
    const char *check;
    std::string (*message)(const Bundles &f);
};
void PrintTo(const create_case_s &c, std::ostream *os) {
    *os << c.name;
}

const create_case_s k_create_cases[] = {
    {"SizeGivenWrong",
     [](Bundles &f, std::string &, std::string &) {
         write_file(f.work / "in.json", replaced(k_manifest, R"("target": "cpld")", R"("target": "cpld", "size": 47)"));
     },
     "size", [](const Bundles &) { return std::string("cpld.bin holds 48 bytes, the manifest says 47"); }},
    {"DigestGivenWrong",
     [](Bundles &f, std::string &, std::string &) {
         write_file(f.work / "in.json",
                    replaced(k_manifest, R"("target": "cpld")", R"("target": "cpld", "sha512": ")" + sha("x") + "\""));
     },
     "sha512",
     [](const Bundles &f) {
         return "cpld.bin: its SHA-512 " + sha(f.imgs[2].bytes) + " differs from the manifest's " + sha("x");
     }},
    {"ImageMissing", [](Bundles &f, std::string &, std::string &) { unlink((f.images_dir + "/dtb.bin").c_str()); },
     "missing_image", [](const Bundles &f) { return "dtb.bin is named by the manifest but not in " + f.images_dir; }},
    {"KeyNotPrivate", [](Bundles &f, std::string &key, std::string &) { key = f.keys.public_key; }, "key",
     [](const Bundles &f) {
         return f.keys.public_key + " is not an unencrypted Ed25519 private key (PEM) but holds no readable key";
     }},
    {"OutputIsADirectory", [](Bundles &f, std::string &, std::string &output) { output = f.images_dir; }, "io",
     [](const Bundles &f) { return f.images_dir + " exists already"; }},
};

class BundleCreateRefuses : public Bundles, public testing::WithParamInterface<create_case_s> {};

TEST_P(BundleCreateRefuses, AndLeavesNothingBehind) {
    std::string key = keys.private_key, output = work / "out.fub";
    GetParam().change(*this, key, output);
    const auto before = std::distance(std::filesystem::directory_iterator(work.path), {});
    bundle_error_s error;
    EXPECT_FALSE(bundle_create(work / "in.json", images_dir, key, output, &error));
    EXPECT_EQ(error.check, GetParam().check);
    EXPECT_EQ(error.message, GetParam().message(*this));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path), {}), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleCreateRefuses, testing::ValuesIn(k_create_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bundles, KeygenWritesStandardPemFilesAndRefusesToOverwrite) {
    struct stat st {};
    ASSERT_EQ(stat(keys.private_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(keys.public_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(file_text(keys.private_key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(file_text(keys.public_key).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    std::string fingerprint;
    bundle_error_s error;
    EXPECT_FALSE(bundle_keygen(work / "new.key", keys.public_key, &fingerprint, &error));
    EXPECT_EQ(error.check, "io");
    EXPECT_EQ(error.message, "cannot create " + keys.public_key + ": File exists");
    EXPECT_FALSE(test_support::file_exists(work / "new.key"));  // the half made is taken back
}

TEST_F(Bundles, KeysAndSignaturesInteroperateWithOpenssl) {
    const std::string w = work.path;
    // openssl signs with our key: Ed25519 is deterministic, so its signature is ours.
    ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + keys.private_key + " -in " + dir +
                           "/manifest.json -out " + w + "/openssl.sig")
                              .c_str()),
              0);
    EXPECT_EQ(file_text(w + "/openssl.sig"), signature);
    // A key pair made by openssl signs bundles we trust by its public half.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + w + "/o.key && openssl pkey -in " + w +
                           "/o.key -pubout -out " + w + "/o.pem")
                              .c_str()),
              0);
    bundle_error_s error;
    ASSERT_TRUE(bundle_create(w + "/in.json", images_dir, w + "/o.key", w + "/o.fub", &error)) << error.message;
    bundle_key_s key;
    ASSERT_TRUE(bundle_public_key_load(w + "/o.pem", &key, &error)) << error.message;
    std::filesystem::create_directory(w + "/o.d");
    std::filesystem::copy(w + "/o.pem", w + "/o.d/o.pem");
    options.trust_dir = w + "/o.d";
    bundle_s b;
    ASSERT_TRUE(bundle_open(w + "/o.fub", options, &b, &error)) << error.message;
    EXPECT_EQ(b.signer, key.fingerprint);
}

TEST(BundleKeys, TheFingerprintIsSha256OfTheRawPublicKeyAndVerifiesTheRfc8032Vector) {
    test_support::temp_dir work("fu-bundle-rfc");
    write_file(work / "rfc.pem",
               "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
               "-----END PUBLIC KEY-----\n");
    bundle_key_s key;
    bundle_error_s error;
    ASSERT_TRUE(bundle_public_key_load(work / "rfc.pem", &key, &error)) << error.message;
    EXPECT_EQ(key.fingerprint, "ed25519:21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
    std::string sig;
    const char *hex =
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
        "655141438e7a100b";
    for (size_t i = 0; i < 128; i += 2)
        sig += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    const std::vector<bundle_key_s> keys = {key};
    EXPECT_EQ(bundle_signer(keys, "", sig), &keys[0]);
    EXPECT_EQ(bundle_signer(keys, "x", sig), nullptr);
    EXPECT_EQ(
        bundle_sha512_hex("abc"),
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
        "ce80e2a9ac94fa54ca49f");
}

}  // namespace
