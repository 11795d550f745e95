// The pure parts of the update check and the download window: version comparison, reading the
// download member, the derived addresses and texts, MD5, the upgrade folder, the update-host
// setting and the About page's language items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/config/LocaleChoice.h"
#include "core/update/CompareVersions.h"
#include "core/update/DesktopOpen.h"
#include "core/update/FileDigest.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateCheck.h"
#include "core/update/UpdateHost.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Checks the update helpers mostly through tables that pair an input with its exact result;
// addresses are compared as text. No state is shared between tests: those that need files work in
// their own TempDir, and the update_host test also points the configuration folder there.
// ReadReleaseInfo is the central piece, turning a JSON member and the configured host into the
// path, file name, address, size and digest of a download. Throws lets a CompareVersions row name
// an expected exception instead of a result.
enum class Throws { No, InvalidArgument, OutOfRange };

}  // namespace

TEST(CompareVersions, AgainstTheAgentsVersion) {
    struct Row {
        const char* current;
        const char* latest;
        // Read only when throws is No; the rows that expect an exception carry a 0 that is not
        // compared.
        int want;
        Throws throws;
    } rows[] = {
        {"2.2.1", "2.2.1", 0, Throws::No},
        {"2.2.1", "2.2.2", -1, Throws::No},
        {"2.2.1", "2.10.0", -1, Throws::No},  // numbers, not text: 10 > 2
        {"2.2.1", "2.2", 1, Throws::No},      // the missing third part counts as -1
        {"2.2.1", "2.2.1.5", 0, Throws::No},  // parts beyond the current version's are ignored
        {"2.2.1", "2.3rc1", -1, Throws::No},  // 2.3.1
        {"2.2.1", "2.2.1b", 0, Throws::No},   // 2.2.1. : a trailing dot adds no part
        {"2.2.1", "2.2.1a", 0, Throws::No},
        {"2.2.1", "2.2.0", 1, Throws::No},
        {"2.2.1", "3", -1, Throws::No},
        {"2.2.1", "1.99.99", 1, Throws::No},
        {"2.2.1", "", 1, Throws::No},                  // no parts at all: 2 against -1
        {"2.2.1", " 2.+3.1", -1, Throws::No},          // leading blanks and a sign, as std::stoi reads
        {"2.2.1", "2.2.1-beta", 0, Throws::No},        // reading stops at the first non-digit
        {"2.2.1", "abc", 0, Throws::InvalidArgument},  // "..c": the first part is empty
        {"2.2.1", ".5", 0, Throws::InvalidArgument},
        {"2.2.1", "2..1", 0, Throws::InvalidArgument},
        {"2.2.1", "v2.3", 0, Throws::InvalidArgument},
        {"2.2.1", "2.2147483648.0", 0, Throws::OutOfRange},
        {"2.2.1", "2.-2147483649", 0, Throws::OutOfRange},
        {"2.2.1", "2.2147483647.0", -1, Throws::No},  // the largest int is still a number
        {"99999999999", "1", 0, Throws::OutOfRange},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.current) + " vs \"" + row.latest + "\"");
        switch (row.throws) {
            case Throws::No:
                EXPECT_EQ(CompareVersions(row.current, row.latest), row.want);
                break;
            case Throws::InvalidArgument:
                EXPECT_THROW(CompareVersions(row.current, row.latest), std::invalid_argument);
                break;
            case Throws::OutOfRange:
                // The limits are those of int: 2147483648 is one above the largest and -2147483649
                // one below the smallest. The last row shows that the current version is read
                // under the same rule.
                EXPECT_THROW(CompareVersions(row.current, row.latest), std::out_of_range);
                break;
        }
    }
    // The table above already demands the exception for this pair; here only its text matters. It
    // quotes the empty part and the version as it was given, not the ..c made from it.
    try {
        CompareVersions("2.2.1", "abc");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "version part \"\" of \"abc\" is not a number")
            << "the text names the version";
    }
}

TEST(UpdateCheck, EndpointAndProductIds) {
    EXPECT_EQ(VersionEndpointUrl("https://updates.tandrel.example"),
              "https://updates.tandrel.example/api/version");
    // With or without a closing slash on the host, exactly one slash stands before the path.
    EXPECT_EQ(VersionEndpointUrl("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/api/version");
    EXPECT_EQ(DownloadProductId(), "tandrel-agent-linux");
#if defined(__x86_64__)
    EXPECT_EQ(CheckProductId(), "tandrel-agent-linux-x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(CheckProductId(), "tandrel-agent-linux-arm64");
#endif
    EXPECT_EQ(ProductPageUrl("https://updates.tandrel.example/"), "https://updates.tandrel.example/tandrel");
    EXPECT_EQ(DownloadPageUrl("https://updates.tandrel.example"),
              "https://updates.tandrel.example/tandrel/download");
    // The scheme and the closing slash go, but a port stays, as the next line shows.
    EXPECT_EQ(UpdateHostName("https://updates.tandrel.example/"), "updates.tandrel.example");
    EXPECT_EQ(UpdateHostName("http://127.0.0.1:8080"), "127.0.0.1:8080");
}

TEST(UpdateHost, ConfiguredOrNotProtocolsAndDisplay) {
    struct Row {
        const char* host;
        bool unconfigured;
        const char* protocols;
        const char* shown;
        const char* bare;
    } rows[] = {
        {DefaultUpdateHost, true, "https", DefaultUpdateHost, DefaultUpdateHost},
        {"https://updates.tandrel.example/", true, "https", "https://updates.tandrel.example/",
         "https://updates.tandrel.example/"},
        {" HTTPS://Updates.Tandrel.Example ", true, "https", " HTTPS://Updates.Tandrel.Example ",
         " HTTPS://Updates.Tandrel.Example "},
        {"", true, "https", "", ""},
        {"https://updates.example.org", false, "https", "https://updates.example.org", "https://updates.example.org"},
        {"http://127.0.0.1:8080", false, "http,https", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://127.0.0.1:8080", false, "http,https", "HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080"},
        {"https://agent:p@ss@host.example:8443/x", false, "https", "https://***@host.example:8443/x",
         "https://host.example:8443/x"},
        {"http://token@host.example", false, "http,https", "http://***@host.example", "http://host.example"},
        {"ftp://host.example", false, "https", "ftp://host.example", "ftp://host.example"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        // Blanks around the address, upper case and a closing slash make no difference to the
        // comparison with the default, and an empty setting counts as unconfigured too.
        EXPECT_EQ(IsUnconfiguredUpdateHost(row.host), row.unconfigured);
        EXPECT_EQ(AllowedUpdateProtocols(row.host), row.protocols);
        EXPECT_EQ(ForDisplay(row.host), row.shown);
        EXPECT_EQ(WithoutCredentials(row.host), row.bare);
    }
}

TEST(ReleaseInfo, UrlBecomesAPathOnTheProductHost) {
    struct Row {
        const char* host;
        const char* url;
        const char* releasePath;
        // The last segment of the path. When that is empty or .. the fixed name
        // tandrel-agent-update takes its place.
        const char* fileName;
        const char* fileUrl;
    } rows[] = {
        {"https://updates.tandrel.example", "https://updates.tandrel.example/files/tandrel-agent-2.3.0.deb",
         "/files/tandrel-agent-2.3.0.deb", "tandrel-agent-2.3.0.deb",
         "https://updates.tandrel.example/files/tandrel-agent-2.3.0.deb"},
        // Both forms of the host address are removed, whatever scheme the setting has.
        {"https://updates.tandrel.example", "http://updates.tandrel.example/a.deb", "/a.deb", "a.deb",
         "https://updates.tandrel.example/a.deb"},
        {"http://127.0.0.1:8080", "https://127.0.0.1:8080/r/x.tar.gz", "/r/x.tar.gz", "x.tar.gz",
         "http://127.0.0.1:8080/r/x.tar.gz"},
        // Already a path: used unchanged.
        {"https://updates.tandrel.example", "/r/x.deb", "/r/x.deb", "x.deb",
         "https://updates.tandrel.example/r/x.deb"},
        {"https://updates.tandrel.example", "x.deb", "x.deb", "x.deb",
         "https://updates.tandrel.example/x.deb"},
        // Never another host: "@other" would otherwise make the product host a user name.
        {"https://updates.tandrel.example", "@evil.example/x.deb", "@evil.example/x.deb", "x.deb",
         "https://updates.tandrel.example/@evil.example/x.deb"},
        {"https://updates.tandrel.example", "https://mirror.example/x.deb", "https://mirror.example/x.deb",
         "x.deb", "https://updates.tandrel.example/https://mirror.example/x.deb"},
        // A name that would be the upgrade folder itself gets a name of its own.
        {"https://updates.tandrel.example/", "https://updates.tandrel.example/d/", "/d/", "tandrel-agent-update",
         "https://updates.tandrel.example/d/"},
        {"https://updates.tandrel.example", "/d/..", "/d/..", "tandrel-agent-update",
         "https://updates.tandrel.example/d/.."},
        // Credentials of the setting stay in the file URL, and a document that names the host
        // without them still gives a path.
        {"https://agent:pw@updates.tandrel.example", "https://updates.tandrel.example/a.deb", "/a.deb", "a.deb",
         "https://agent:pw@updates.tandrel.example/a.deb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " + " + row.url);
        const ReleaseInfo info = ReadReleaseInfo({{"version", "2.3.0"}, {"url", row.url}}, row.host, "p");
        EXPECT_EQ(info.version, "2.3.0");
        EXPECT_EQ(info.releasePath, row.releasePath);
        EXPECT_EQ(info.fileName, row.fileName);
        EXPECT_EQ(info.fileUrl, row.fileUrl);
        EXPECT_EQ(info.fileSize, 0) << "file_size absent";
        EXPECT_EQ(info.expectedMd5, "") << "md5_hash absent";
    }
}

TEST(ReleaseInfo, MemberTypes) {
    const std::string host = "https://updates.tandrel.example";
    const json good = {{"version", "2.3.0"}, {"url", "/x.deb"}, {"file_size", 10485760}, {"md5_hash", "abc"}};
    const ReleaseInfo info = ReadReleaseInfo(good, host, "tandrel-agent-linux");
    EXPECT_EQ(info.fileSize, 10485760);
    EXPECT_EQ(info.expectedMd5, "abc");
    // The size is a JSON floating-point number here and is still accepted. 3000000000 is above
    // 2147483647, so a 32-bit int could not hold it.
    EXPECT_EQ(
        ReadReleaseInfo({{"version", "2"}, {"url", "/x"}, {"file_size", 3000000000.0}}, host, "p").fileSize,
        3000000000)
        << "a size above 2 GiB stays positive";

    // version and url must be present and be strings. file_size and md5_hash may be absent, but a
    // wrong type is an error and is not converted: "10" is not taken for 10.
    struct Row {
        const char* name;
        json member;
    } bad[] = {
        {"not an object", json::array({1, 2})},
        {"no version", {{"url", "/x.deb"}}},
        {"version a number", {{"version", 2.3}, {"url", "/x.deb"}}},
        {"no url", {{"version", "2.3.0"}}},
        {"url null", {{"version", "2.3.0"}, {"url", nullptr}}},
        {"file_size a string", {{"version", "2.3.0"}, {"url", "/x"}, {"file_size", "10"}}},
        {"md5_hash a number", {{"version", "2.3.0"}, {"url", "/x"}, {"md5_hash", 5}}},
    };
    for (const Row& row : bad) {
        SCOPED_TRACE(row.name);
        // The library's own json exceptions derive from std::exception and not from
        // std::runtime_error, so one that escaped unconverted would fail this check.
        EXPECT_THROW(ReadReleaseInfo(row.member, host, "tandrel-agent-linux"), std::runtime_error);
    }
}

TEST(ReleaseInfo, MegabytesAreTheAdvertisedSizeWithOneDecimal) {
    EXPECT_EQ(MegabytesText(10485760), "10.0");
    EXPECT_EQ(MegabytesText(0), "0.0");
    EXPECT_EQ(MegabytesText(1572864), "1.5");
    // A megabyte is 1048576 bytes, and the decimal is rounded, not cut: 104857 bytes are 0.09999
    // and give 0.1, while the 52428 below are just under 0.05 and give 0.0.
    EXPECT_EQ(MegabytesText(104857), "0.1");
    EXPECT_EQ(MegabytesText(52428), "0.0");
}

TEST(FileDigest, Md5OfBytesAndFiles) {
    // RFC 1321, appendix A.5.
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");

    TempDir dir;
    std::string big(200000, '\0');  // more than one read buffer, zero bytes included
    // The values repeat every 251 bytes, a prime, so the pattern does not line up with a
    // power-of-two buffer, and a block skipped or read twice would alter the digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    WriteFile(dir / "big.bin", big);
    EXPECT_EQ(Md5HexOfFile(dir / "big.bin"), Md5Hex(big));
    // Set before the call, so the stop is certain and does not depend on timing.
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(Md5HexOfFile(dir / "big.bin", &cancelled), "") << "a cancelled digest stops reading";
    WriteFile(dir / "fox.txt", "The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(Md5HexOfFile(dir / "fox.txt"), "9e107d9d372bb6826bd81d3542a419d6");
    // Not the same answer as after a cancel: no readable bytes give the digest of empty input, a
    // cancel gives an empty string.
    EXPECT_EQ(Md5HexOfFile(dir / "absent"), Md5Hex("")) << "an unreadable file reads as no bytes";
    EXPECT_EQ(Md5HexOfFile(""), Md5Hex(""));

    const std::string digest = "9e107d9d372bb6826bd81d3542a419d6";
    EXPECT_TRUE(DigestMatches(digest, digest));
    EXPECT_FALSE(DigestMatches(digest, "9E107D9D372BB6826BD81D3542A419D6")) << "case matters";
    EXPECT_FALSE(DigestMatches(digest, " 9e107d9d372bb6826bd81d3542a419d6"));
    // ReadReleaseInfo leaves expectedMd5 empty when md5_hash is absent, so a download without a
    // published digest does not count as matching.
    EXPECT_FALSE(DigestMatches(Md5Hex(""), "")) << "an empty expected digest never matches";
}

TEST(UpgradeFolder, ResourcesWhenWritableElseConfiguration) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "res").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "cfg").c_str(), 0755), 0);
    EXPECT_EQ(ChooseUpgradeDir(dir / "res", dir / "cfg"), dir / "res/upgrade");
    struct stat st;
    // The folder is created by the call, not just named. ASSERT is needed because st holds nothing
    // usable if stat fails.
    ASSERT_EQ(stat((dir / "res/upgrade").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A resources folder that cannot hold an upgrade folder (here: below a plain file, which
    // fails for every user, root included) falls back to the configuration folder.
    WriteFile(dir / "plain", "");
    EXPECT_EQ(ChooseUpgradeDir(dir / "plain/share", dir / "cfg"), dir / "cfg/upgrade");
    ASSERT_EQ(stat((dir / "cfg/upgrade").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(DesktopOpen, ProgramIsLookedUpInThePathFolders) {
    TempDir dir;
    for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    WriteFile(dir / "a/xdg-open", "#!/bin/sh\n");             // not executable
    // Mode 0755 gives the folder execute bits as well, so the permission alone cannot rule it out;
    // the lookup has to see that it is no file.
    ASSERT_EQ(mkdir((dir / "b/xdg-open").c_str(), 0755), 0);  // a folder
    WriteFile(dir / "c/xdg-open", "#!/bin/sh\n");
    chmod((dir / "c/xdg-open").c_str(), 0755);
    // The / binds tighter than the +, so this is three joined paths with colons between them. The
    // search passes over a and b and goes on to c.
    EXPECT_EQ(FindProgramInPath("xdg-open", dir / "a" + ":" + dir / "b" + ":" + dir / "c"),
              dir / "c/xdg-open");
    EXPECT_EQ(FindProgramInPath("xdg-open", dir / "a" + ":" + dir / "b"), "");
    EXPECT_EQ(FindProgramInPath("xdg-open", ""), "");
    // Seen from folder a, this path leads to the executable in c, so the empty result comes from
    // the slash in the name and not from a missing file.
    EXPECT_EQ(FindProgramInPath("../c/xdg-open", dir / "a"), "") << "a name, not a path";
}

TEST(UpdateHostSetting, DefaultWhenMissingAndKeptBySave) {
    TempDir dir;
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", dir.path().c_str());
    const std::string without =
        "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://ci.example</url></master>\n"
        "<agent><name>A</name></agent>\n</config>\n";

    AgentConfig plain;
    WriteFile(dir / "plain.xml", without);
    ASSERT_TRUE(plain.LoadFile(dir / "plain.xml"));
    // The default is filled in on loading only; the save below must not write it into the file.
    EXPECT_EQ(plain.update_host, "https://updates.tandrel.example");
    plain.SaveFile(dir / "plain.xml");
    EXPECT_EQ(ReadFile(dir / "plain.xml").find("update_host"), std::string::npos)
        << "a file without the element stays without it";

    std::string with = without;
    // Replacing zero characters inserts the element before <agent>, as a direct child of <config>.
    // The line breaks and blanks around the address are deliberate: loading must trim them, and
    // the trimmed value must survive a save and a second load.
    with.replace(with.find("<agent>"), 0, "<update_host>\n  http://127.0.0.1:8080\n</update_host>\n");
    AgentConfig set;
    WriteFile(dir / "set.xml", with);
    ASSERT_TRUE(set.LoadFile(dir / "set.xml"));
    EXPECT_EQ(set.update_host, "http://127.0.0.1:8080");
    set.SaveFile(dir / "set.xml");
    AgentConfig again;
    ASSERT_TRUE(again.LoadFile(dir / "set.xml"));
    EXPECT_EQ(again.update_host, "http://127.0.0.1:8080");

    AgentConfig nested;  // only a direct child of <config> counts
    std::string inAgent = without;
    inAgent.replace(inAgent.find("<name>"), 0, "<update_host>http://elsewhere</update_host>");
    WriteFile(dir / "nested.xml", inAgent);
    ASSERT_TRUE(nested.LoadFile(dir / "nested.xml"));
    EXPECT_EQ(nested.update_host, "https://updates.tandrel.example");

    AgentConfig sample;
    ASSERT_TRUE(sample.LoadFile(std::string(TANDREL_SOURCE_DIR) + "/resources/sample-config-mac.xml"));
    EXPECT_EQ(sample.update_host, "https://updates.tandrel.example");
    // Loading gives the default even for a file without the element, so only the text shows that
    // the sample really contains it.
    EXPECT_NE(ReadFile(std::string(TANDREL_SOURCE_DIR) + "/resources/sample-config-mac.xml")
                  .find("<update_host>https://updates.tandrel.example</update_host>"),
              std::string::npos);
}

TEST(LocaleChoice, ItemTextsMapToTheirCodes) {
    struct Row {
        const char* item;
        const char* code;
    } rows[] = {
        {"English", "en"},
        {"Chinese (Simplified)", "zh_CN"},
        {"Chinese (Traditional)", "zh_TW"},
        {"Japanese", "jp"},
        {"简体中文 — Chinese (Simplified)", "zh_CN"},
        {"繁體中文 — Chinese (Traditional)", "zh_TW"},
        {"日本語 — Japanese", "jp"},
        {"日本語 — Chinese", "en"},
        {"Deutsch", "en"},
        {"", "en"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        // Two steps: item text to language, then language to code. The whole item has to fit, not
        // a piece of it: the Japanese name paired with Chinese falls back to en, as do an unlisted
        // language and an empty item.
        EXPECT_EQ(LocaleCodeFor(LanguageForChoiceItem(row.item)), row.code);
    }
}
