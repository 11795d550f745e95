// The outbox file format and folder: what is stored reads back byte for byte, anything cut short
// or damaged is refused, and entries list oldest first with owner-only permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/delivery/Outbox.h"
#include "support/TestSupport.h"

namespace {

ResultForm SampleForm() {
    ResultForm form;
    form.url = "http://127.0.0.1:9/parallel/builds/7/report_test_result";
    form.buildId = 7;
    form.specId = 101;
    form.specFile = "spec/a b\nc_spec.rb";
    form.fields = {{"spec_id", "101"},
                   {"spec_file", "spec/a b\nc_spec.rb"},
                   {"result_xml", "<testsuite>\n 12 3\n</testsuite>"},
                   {"ip_address", "agent-1"},
                   {"browser", ""}};
    form.hasZip = true;
    form.zipName = "screenshots.zip";
    form.zipBytes = std::string("PK\x03\x04\0\n\nend 4\n", 13);
    form.createdMs = 1765800000123;
    return form;
}

void ExpectSame(const ResultForm& a, const ResultForm& b) {
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.buildId, b.buildId);
    EXPECT_EQ(a.specId, b.specId);
    EXPECT_EQ(a.specFile, b.specFile);
    ASSERT_EQ(a.fields.size(), b.fields.size());
    for (size_t i = 0; i < a.fields.size(); ++i) {
        EXPECT_EQ(a.fields[i].name, b.fields[i].name);
        EXPECT_EQ(a.fields[i].value, b.fields[i].value);
    }
    EXPECT_EQ(a.hasZip, b.hasZip);
    EXPECT_EQ(a.zipName, b.zipName);
    EXPECT_EQ(a.zipBytes, b.zipBytes);
    EXPECT_EQ(a.createdMs, b.createdMs);
}

}  // namespace

TEST(OutboxFormat, RoundTripKeepsEveryByte) {
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip);
        ResultForm form = SampleForm();
        if (!zip) form.hasZip = false, form.zipName.clear(), form.zipBytes.clear();
        ResultForm read;
        std::string error;
        ASSERT_TRUE(Outbox::Decode(Outbox::Encode(form), read, &error)) << error;
        ExpectSame(form, read);
    }
}

TEST(OutboxFormat, EveryCutAndDamageIsRefused) {
    const std::string whole = Outbox::Encode(SampleForm());
    ResultForm read;
    std::string error;
    for (size_t size = 0; size < whole.size(); ++size) {
        ASSERT_FALSE(Outbox::Decode(whole.substr(0, size), read, &error)) << "cut at " << size;
        ASSERT_FALSE(error.empty());
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        std::string damaged = whole;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        ASSERT_FALSE(Outbox::Decode(damaged, read, &error)) << "byte " << at << " changed";
    }
    EXPECT_FALSE(Outbox::Decode(whole + "x", read, &error));
    EXPECT_EQ(error, "data after the end");
}

TEST(OutboxFolder, StoresOwnerOnlyAndListsOldestFirst) {
    testsupport::TempDir dir;
    Outbox box(dir / "outbox");
    EXPECT_EQ(box.Count(), 0);
    std::string error;
    for (int64_t created : {3000, 1000, 2000}) {
        ResultForm form = SampleForm();
        form.createdMs = created;
        form.specId = static_cast<int>(created);
        ASSERT_NE(box.Store(form, &error), "") << error;
    }
    std::vector<std::string> listed = box.List();
    ASSERT_EQ(listed.size(), 3u);
    std::vector<int> order;
    for (const std::string& path : listed) {
        ResultForm read;
        ASSERT_TRUE(box.Load(path, read, &error)) << error;
        order.push_back(read.specId);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(order, (std::vector<int>{1000, 2000, 3000}));

    // Temporary files and other names are not entries.
    testsupport::WriteFile(dir / "outbox/.0000000000000500-1-1.result.tmp", "half");
    testsupport::WriteFile(dir / "outbox/notes.txt", "x");
    EXPECT_EQ(box.Count(), 3);

    const std::string moved = box.MoveInto(listed[0], box.ExpiredFolder());
    EXPECT_EQ(moved, box.ExpiredFolder() + listed[0].substr(listed[0].rfind('/')));
    EXPECT_TRUE(box.Remove(listed[1]));
    EXPECT_EQ(box.List(), std::vector<std::string>{listed[2]});
}
