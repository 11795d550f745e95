// The outbox file format and folder: what is stored reads back byte for byte (the zip as a file
// beside its entry), anything cut short, damaged or oversized is refused before it is read, entries
// list oldest first with owner-only permissions, and an entry claimed by one agent is not another's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/delivery/Outbox.h"
#include "core/delivery/OutboxClaim.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kZipBytes = std::string("PK\x03\x04\0\n\nend 4\n", 13);

ResultForm SampleForm(std::shared_ptr<const HeldZip> zip = nullptr) {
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
    if (zip) {
        form.zip = std::move(zip);
        form.zipName = "screenshots.zip";
    }
    form.createdMs = 1765800000123;
    return form;
}

std::shared_ptr<const HeldZip> ZipAt(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    std::string error;
    auto zip = HeldZip::Open(path, &error);
    EXPECT_TRUE(zip) << error;
    return zip;
}

// What a held zip reads, from its descriptor.
std::string BytesOf(const HeldZip& zip) {
    std::string bytes(static_cast<size_t>(zip.Size()), '\0');
    EXPECT_EQ(pread(zip.Fd(), &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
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
    ASSERT_EQ(a.HasZip(), b.HasZip());
    if (a.HasZip()) {
        EXPECT_EQ(a.zipName, b.zipName);
        EXPECT_EQ(BytesOf(*a.zip), BytesOf(*b.zip));
    }
    EXPECT_EQ(a.createdMs, b.createdMs);
}

}  // namespace

TEST(OutboxFormat, EveryCutAndDamageIsRefused) {
    testsupport::TempDir dir;
    const std::string whole = Outbox::Encode(SampleForm(ZipAt(dir / "z.zip", kZipBytes)), "x.zip");
    ASSERT_NE(whole.find("zip_size"), std::string::npos);
    ResultForm read;
    std::string error;
    ASSERT_TRUE(Outbox::Decode(whole, read, &error)) << error;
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

// The zip goes beside the entry and reads back whole, however the results folder changed after the
// result was made: its zip deleted by the clean-up, or replaced by the next test's zip.
TEST(OutboxFolder, KeepsTheZipTheResultWasMadeWith) {
    struct Row {
        const char* name;
        void (*after)(const std::string& zipPath);
    } rows[] = {
        {"untouched (linked)", [](const std::string&) {}},
        {"deleted by the clean-up", [](const std::string& p) { unlink(p.c_str()); }},
        {"replaced by the next test's zip",
         [](const std::string& p) {
             unlink(p.c_str());
             WriteFile(p, "PK next test");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const std::string zipPath = dir / "screenshots.zip";
        ResultForm form = SampleForm(ZipAt(zipPath, kZipBytes + row.name));
        row.after(zipPath);
        Outbox box(dir / "outbox");
        std::string error;
        const std::string entry = box.Store(form, &error);
        ASSERT_NE(entry, "") << error;
        EXPECT_EQ(ReadFile(Outbox::ZipPathOf(entry)), kZipBytes + row.name);
        // Only the entry is read; the zip's bytes never go into it.
        EXPECT_EQ(ReadFile(entry).find(kZipBytes), std::string::npos);
        ResultForm read;
        ASSERT_TRUE(box.Load(entry, read, &error)) << error;
        ExpectSame(form, read);
        EXPECT_EQ(box.Count(), 1);
        EXPECT_TRUE(box.Remove(entry));
        EXPECT_EQ(access(Outbox::ZipPathOf(entry).c_str(), F_OK), -1) << "the zip goes with its entry";
    }
}

TEST(OutboxFolder, RefusesEntriesThatCannotBeWhole) {
    testsupport::TempDir dir;
    Outbox box(dir / "outbox");
    std::string error;
    const std::string withZip = box.Store(SampleForm(ZipAt(dir / "s.zip", kZipBytes)), &error);
    ASSERT_NE(withZip, "") << error;
    ResultForm read;

    // Zip cut short, then gone.
    ASSERT_EQ(truncate(Outbox::ZipPathOf(withZip).c_str(), 4), 0);
    EXPECT_FALSE(box.Load(withZip, read, &error));
    EXPECT_EQ(error, "screenshots zip has 4 bytes, not 13");
    unlink(Outbox::ZipPathOf(withZip).c_str());
    EXPECT_FALSE(box.Load(withZip, read, &error));
    EXPECT_NE(error.find("screenshots zip missing"), std::string::npos) << error;

    // A huge entry (sparse: nothing of it on disk) is refused by its size, before it is read.
    const std::string huge = dir / "outbox/0000000000000001-1-1.result";
    WriteFile(huge, "tandrel-outbox 2\n");
    ASSERT_EQ(truncate(huge.c_str(), Outbox::kMaxEntryBytes + 1), 0);
    EXPECT_FALSE(box.Load(huge, read, &error));
    EXPECT_NE(error.find("larger than 268435456 bytes"), std::string::npos) << error;

    // A zip_file naming something outside the entry's own zip is not followed.
    std::string foreign = Outbox::Encode(SampleForm(ZipAt(dir / "t.zip", kZipBytes)), "../../etc.zip");
    EXPECT_FALSE(Outbox::Decode(foreign, read, &error));
}

// Entries written by the earlier format carried the zip inside; they still go out, zip and all.
TEST(OutboxFolder, ReadsEntriesOfTheFirstFormat) {
    testsupport::TempDir dir;
    Outbox box(dir / "outbox");
    std::string error;
    const std::string entry = box.Store(SampleForm(), &error);
    ASSERT_NE(entry, "") << error;
    std::string bytes = ReadFile(entry);
    // Rebuilt as the first format wrote it: version 1 header, an inline zip record, its checksum.
    std::string body = "tandrel-outbox 1\n" + bytes.substr(bytes.find('\n') + 1, bytes.rfind("end ") - bytes.find('\n') - 1);
    body += "zip_name 15\nscreenshots.zip\nzip " + std::to_string(kZipBytes.size()) + "\n" + kZipBytes + "\n";
    uint64_t hash = 1469598103934665603ULL;
    for (char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    WriteFile(entry, body + "end 16\n" + hex + "\n");
    ResultForm read;
    ASSERT_TRUE(box.Load(entry, read, &error)) << error;
    ASSERT_TRUE(read.HasZip());
    EXPECT_EQ(BytesOf(*read.zip), kZipBytes);
    EXPECT_EQ(ReadFile(Outbox::ZipPathOf(entry)), kZipBytes);
}

TEST(OutboxFolder, StoresOwnerOnlyAndListsOldestFirst) {
    testsupport::TempDir dir;
    Outbox box(dir / "outbox");
    EXPECT_EQ(box.Count(), 0);
    std::string error;
    for (int64_t created : {3000, 1000, 2000}) {
        ResultForm form = SampleForm(ZipAt(dir / "s.zip", kZipBytes));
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

    // Temporary files and other names are not entries; a zip whose entry is gone is a leftover.
    WriteFile(dir / "outbox/.0000000000000500-1-1.result.tmp", "half");
    WriteFile(dir / "outbox/notes.txt", "x");
    WriteFile(dir / "outbox/0000000000000400-1-1.zip", "orphan");
    EXPECT_EQ(box.Count(), 3);
    box.RemoveLeftovers(-1000);
    EXPECT_EQ(access((dir / "outbox/0000000000000400-1-1.zip").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir / "outbox/.0000000000000500-1-1.result.tmp").c_str(), F_OK), -1);
    for (const std::string& path : listed) EXPECT_EQ(ReadFile(Outbox::ZipPathOf(path)), kZipBytes);

    const std::string moved = box.MoveInto(listed[0], box.ExpiredFolder());
    EXPECT_EQ(moved, box.ExpiredFolder() + listed[0].substr(listed[0].rfind('/')));
    EXPECT_EQ(ReadFile(Outbox::ZipPathOf(moved)), kZipBytes);
    EXPECT_TRUE(box.Remove(listed[1]));
    EXPECT_EQ(box.List(), std::vector<std::string>{listed[2]});
}

TEST(OutboxClaim, OneHolderAtATimeAndNoneForAnEntryGone) {
    testsupport::TempDir dir;
    Outbox box(dir / "outbox");
    std::string error;
    const std::string entry = box.Store(SampleForm(), &error);
    ASSERT_NE(entry, "") << error;
    {
        auto first = OutboxClaim::Take(entry);
        ASSERT_TRUE(first);
        EXPECT_FALSE(OutboxClaim::Take(entry)) << "claimed twice";
        ResultForm read;
        EXPECT_TRUE(box.Load(*first, read, &error)) << error;
    }
    EXPECT_TRUE(OutboxClaim::Take(entry)) << "a released claim frees the entry";
    // The other agent opened the entry, then this one sent and removed it: nothing left to claim.
    auto held = OutboxClaim::Take(entry);
    ASSERT_TRUE(held);
    ASSERT_TRUE(box.Remove(entry));
    held.reset();
    EXPECT_FALSE(OutboxClaim::Take(entry));
    // A new file at the same name is another entry, free to claim.
    WriteFile(entry, "x");
    EXPECT_TRUE(OutboxClaim::Take(entry));
}

// An entry's age, for its 24-hour expiry, by the boot clock within one boot: the wall clock
// stepped either way changes nothing; after a reboot the wall clock is all there is.
TEST(OutboxAge, TheBootClockDecidesWithinOneBootTheWallClockAcrossBoots) {
    constexpr int64_t kHour = 3600 * 1000;
    const ResultClocks created{1765800000000, "boot-a", 5000000};
    struct Row {
        const char* name;
        ResultClocks now;
        int64_t age;
    };
    const Row rows[] = {
        {"10 s later", {created.wallMs + 10000, "boot-a", 5010000}, 10000},
        {"10 s later, wall clock stepped back 1 h", {created.wallMs + 10000 - kHour, "boot-a", 5010000}, 10000},
        {"10 s later, wall clock stepped ahead 25 h", {created.wallMs + 10000 + 25 * kHour, "boot-a", 5010000}, 10000},
        {"25 h later, wall clock stepped back 1 h", {created.wallMs + 24 * kHour, "boot-a", 5000000 + 25 * kHour},
         25 * kHour},
        {"after a reboot: the wall clock", {created.wallMs + 2 * kHour, "boot-b", 60000}, 2 * kHour},
        {"after a reboot, the wall clock behind the creation", {created.wallMs - kHour, "boot-b", 60000}, 0},
        {"the reading has no boot clock", {created.wallMs + 30000, "", -1}, 30000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ResultAgeMs(created, row.now), row.age);
    }
    // An entry of an agent that did not record the boot clock: the wall clock, never negative.
    const ResultClocks older{created.wallMs, "", -1};
    EXPECT_EQ(ResultAgeMs(older, {created.wallMs + 5000, "boot-a", 5005000}), 5000);
    EXPECT_EQ(ResultAgeMs(older, {created.wallMs - kHour, "boot-a", 5005000}), 0);

    const ResultClocks machine = ReadResultClocks();
    EXPECT_FALSE(machine.bootId.empty()) << "no boot id on this machine";
    EXPECT_GE(machine.bootMs, 0);
    EXPECT_EQ(ResultAgeMs(machine, ReadResultClocks()) / 1000, 0);
}

// The boot clock is stored with each entry as two more records; an entry without them (written
// by an earlier agent) reads as before, and readers skip records they do not know, so an earlier
// agent reads the new entries too.
TEST(OutboxFormat, BootClockRecordsAreAddedNotRenamed) {
    ResultForm form = SampleForm();
    form.createdBootId = "0b9f3c1e-5d8a-4c1b-9d3e-2f7a6b5c4d3e";
    form.createdBootMs = 123456789;
    const std::string bytes = Outbox::Encode(form);
    EXPECT_NE(bytes.find("\ncreated_ms 13\n1765800000123\n"), std::string::npos) << "created_ms is kept";
    EXPECT_NE(bytes.find("\nboot_id 36\n" + form.createdBootId + "\n"), std::string::npos);
    EXPECT_NE(bytes.find("\nboot_ms 9\n123456789\n"), std::string::npos);
    ResultForm read;
    std::string error;
    ASSERT_TRUE(Outbox::Decode(bytes, read, &error)) << error;
    ExpectSame(form, read);
    EXPECT_EQ(read.createdBootId, form.createdBootId);
    EXPECT_EQ(read.createdBootMs, form.createdBootMs);

    ResultForm plain = SampleForm();  // as an earlier agent wrote them
    const std::string earlier = Outbox::Encode(plain);
    EXPECT_EQ(earlier.find("boot_"), std::string::npos);
    ASSERT_TRUE(Outbox::Decode(earlier, read, &error)) << error;
    EXPECT_EQ(read.createdMs, plain.createdMs);
    EXPECT_EQ(read.createdBootId, "");
    EXPECT_EQ(read.createdBootMs, -1);
}
