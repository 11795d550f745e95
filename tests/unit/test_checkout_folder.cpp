// Choosing a build's checkout among the candidates the server names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/cycle/offer/CheckoutFolder.h"
#include "support/TestSupport.h"

TEST(CheckoutFolder, FirstExistingCandidateWins) {
    testsupport::TempDir home;
    mkdir((home / "a").c_str(), 0777);
    mkdir((home / "b").c_str(), 0777);
    testsupport::ScopedEnv homeEnv("HOME", home.path().c_str());
    struct Row {
        std::string candidates, expected;
    } rows[] = {
        {home / "a", home / "a"},
        {home / "missing;" + home / "b", home / "b"},
        {"  " + home / "missing" + " ;  " + home / "a" + "  ;" + home / "b", home / "a"},
        {"~/b", home / "b"},
        {"a", home / "a"},  // relative to the home folder, not the agent's working folder
        {";;", ""},
        {home / "missing", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.candidates);
        EXPECT_EQ(FirstExistingCandidate(row.candidates), row.expected);
    }
}
