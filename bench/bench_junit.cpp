// Reading a large JUnit file and stripping its CDATA sections, as the agent does with a result
// before posting it: ReadJUnitResult, then StripCdataSections on the document it returns.
//
//   bench_junit [--mebibytes 20] [--runs 7]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HeadlessAgent.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"

namespace {

// A suite of test cases that each carry their captured output in a CDATA section, every tenth
// one also a failure with its trace in another; text with markup characters and non-ASCII
// letters, as real captured output has.
std::string MakeJUnit(size_t targetBytes, int& testCases, int& failures, int& sections) {
    std::string body;
    // The loop may overshoot the target by up to one test case, and the largest, one with a
    // failure, is under 5 KB here, so the spare 8192 bytes keep the string from being reallocated.
    body.reserve(targetBytes + 8192);
    testCases = failures = sections = 0;
    while (body.size() < targetBytes) {
        const int n = testCases++;
        const std::string id = std::to_string(n);
        // The digits are appended after "0.0", so case 5 gets 0.05 and case 42 gets 0.042; each
        // time stays below 0.1.
        body += "    <testcase classname=\"shop.checkout.CartTest\" name=\"test_case_" + id +
                "\" time=\"0.0" + std::to_string(n % 97) + "\">\n";
        // True for n = 3, 13, 23 and so on, so 25 cases give 3 failures and, with one system-out
        // each, 28 CDATA sections.
        if (n % 10 == 3) {
            ++failures;
            ++sections;
            body += "      <failure message=\"expected 3 items, got 2\" type=\"AssertionError\"><![CDATA[";
            for (int line = 0; line < 12; ++line)
                body += "  File \"/srv/shop/tests/test_cart.py\", line " + std::to_string(40 + line) +
                        ", in test_case_" + id + "\n    assert len(cart.items) == 3 && cart.total() > 0\n";
            body += "AssertionError: expected 3 items, got 2]]></failure>\n";
        }
        ++sections;
        body += "      <system-out><![CDATA[";
        for (int line = 0; line < 40; ++line)
            body += "[" + std::to_string(line) + "] <step> add item #" + std::to_string(line * 7 + n) +
                    " to cart & check total — café ✓ price=" + std::to_string(n % 1000) + ".99\n";
        body += "]]></system-out>\n    </testcase>\n";
    }
    // Built after the loop because the totals are known only then. The same attributes go on both
    // the root and its single suite, so the two levels agree; Run compares the reader's counts
    // with these totals.
    const std::string counts = "tests=\"" + std::to_string(testCases) + "\" failures=\"" +
                               std::to_string(failures) +
                               "\" errors=\"0\" time=\"812.5\" timestamp=\"2024-01-02T03:04:05\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + counts +
           ">\n  <testsuite name=\"cart\" " + counts + ">\n" + body + "  </testsuite>\n</testsuites>\n";
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of this thread: unlike wall time, not stretched by other work on a shared machine.
double ThreadCpuMs() {
    // Counts just the calling thread, so work that a measured call handed to another thread would
    // not show up here.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

int Run(int argc, char** argv) {
    bench::Options options(argc, argv, {"mebibytes", "runs"});
    // The cast comes before the multiplication: in int, 2048 * 1024 * 1024 would already overflow.
    const size_t bytes = static_cast<size_t>(options.Int("mebibytes", 20)) * 1024 * 1024;
    const int runs = options.Int("runs", 7);
    // At least one run is needed, or the timing vectors would reach Median and Max empty.
    if (bytes == 0 || runs < 1) throw std::invalid_argument("--mebibytes and --runs must be positive");

    bench::ScratchDir work("junit");
    bench::ReserveStdoutForFigures(work / "console.txt");
    bench::ConsoleApp app(argc, argv, work / "activity.log");

    int testCases = 0, failures = 0, sections = 0;
    const std::string path = work / "SPEC.result.xml";
    {
        // The inner block frees the generated text before the first timed run, so it does not stay
        // in memory beside the document being read.
        const std::string xml = MakeJUnit(bytes, testCases, failures, sections);
        bench::WriteFile(path, xml);
    }
    const size_t fileSize = bench::ReadFile(path).size();

    std::vector<double> total, reading, stripping, cpu;
    size_t strippedSize = 0;
    bool judged = true;
    for (int run = 0; run < runs; ++run) {
        // The CPU clock is read just outside the wall clock at both ends, so its span also covers
        // the few clock reads and the push_back calls between them.
        const double cpuStart = ThreadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        JUnitReading result = ReadJUnitResult(path, "");
        const double readMs = MsSince(start);
        const auto stripStart = std::chrono::steady_clock::now();
        // Strips the document just read, so stripping depends on the reading step of the same run
        // and each run repeats the whole path from the file.
        const std::string stripped = StripCdataSections(result.document);
        stripping.push_back(MsSince(stripStart));
        total.push_back(MsSince(start));
        cpu.push_back(ThreadCpuMs() - cpuStart);
        reading.push_back(readMs);
        // Reading the size also uses the stripped text after the clocks have stopped. Both results
        // are freed at the end of the iteration, so their release is in none of the timings.
        strippedSize = stripped.size();
        // One bad run keeps judged false for the rest. result.result is tested before it is
        // dereferenced, and the search for leftover CDATA runs outside the timed part.
        judged = judged && result.parsed && result.result && result.result->tests == testCases &&
                 result.result->failed == failures && stripped.find("<![CDATA[") == std::string::npos;
    }
    // Timings of a wrongly read file would mean nothing, so a single failed check replaces all the
    // figures with a missing one and a non-zero return.
    if (!judged) {
        bench::Missing("junit_read_and_strip_median_ms",
                       "the file was not judged as written, or CDATA was left");
        return 1;
    }

    bench::Figure("junit_file_bytes", static_cast<double>(fileSize), 0);
    bench::Figure("junit_cdata_sections", sections, 0, std::to_string(testCases) + " test cases");
    bench::Figure("junit_stripped_bytes", static_cast<double>(strippedSize), 0);
    bench::Figure("junit_runs", runs, 0);
    bench::Figure("junit_read_and_strip_median_ms", bench::Median(total), 1, "target <= 500");
    bench::Figure("junit_read_and_strip_max_ms", bench::Max(total), 1);
    bench::Figure("junit_read_and_strip_median_cpu_ms", bench::Median(cpu), 1,
                  "CPU time of the reading thread");
    bench::Figure("junit_read_median_ms", bench::Median(reading), 1, "ReadJUnitResult");
    bench::Figure("junit_strip_median_ms", bench::Median(stripping), 1, "StripCdataSections");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_junit", Run, argc, argv); }
