// What counts as a secret, and how secrets and URL credentials are masked in local text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/log/Redaction.h"

namespace {

TEST(Redaction, SecretNames) {
    struct Row {
        const char* name;
        bool secret;
    };
    const Row rows[] = {
        {"API_TOKEN", true},       {"github_token", true},
        {"Shop_Secret", true},     {"DB_PASSWORD", true},
        {"STRIPE_KEY", true},      {"AWS_ACCESS_KEY", true},
        {"SSH_PRIVATE_KEY", true}, {"AZURE_CONNECTION_STRING", true},
        {"_TOKEN", true},          {"TOKEN", false},  // the underscore is part of the ending
        {"API_TOKENS", false},     {"KEYBOARD_LAYOUT", false},
        {"PASSWORD_HINT", false},  {"MONKEY", false},
        {"BASE_URL", false},       {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsSecretVariableName(row.name), row.secret) << row.name;
}

TEST(Redaction, SecretValuesOnlyFromSecretNamesAndAtLeastSixBytes) {
    const std::vector<EnvVarEntry> entries = {
        {"shop", "SHOP_API_TOKEN", "abcdef", 0},             // exactly six: hidden
        {"shop", "SHOP_DB_PASSWORD", "abcde", 1},            // five: too short to hide safely
        {"blog", "BLOG_SECRET", "a-much-longer-secret", 2},  // longest first
        {"blog", "BASE_URL", "http://example.test", 3},      // not a secret name
        {"", "GLOBAL_KEY", "abcdef", 4},                     // duplicate value kept once
    };
    EXPECT_EQ(SecretValuesOf(entries), (std::vector<std::string>{"a-much-longer-secret", "abcdef"}));
}

TEST(Redaction, Texts) {
    const std::vector<std::string> secrets = {"tok-123456-long", "tok-123456", "p@ss:word/1"};
    struct Row {
        const char* name;
        std::string in;
        std::string want;
    };
    const Row rows[] = {
        {"no secret", "nothing to hide here", "nothing to hide here"},
        {"each occurrence", "a tok-123456 b tok-123456", "a [REDACTED] b [REDACTED]"},
        {"longer value before its prefix", "x tok-123456-long y", "x [REDACTED] y"},
        {"inside a word", "Bearertok-123456\n", "Bearer[REDACTED]\n"},
        {"value with URL characters", "pw=p@ss:word/1;", "pw=[REDACTED];"},
        {"user and password", "curl failed |https://user:pa55@ci.example.test:3618/x|",
         "curl failed |https://***@ci.example.test:3618/x|"},
        {"user only", "git clone ssh://git@host.test/repo.git", "git clone ssh://***@host.test/repo.git"},
        {"two URLs", "http://a:b@h1 and http://c@h2/p?q=1", "http://***@h1 and http://***@h2/p?q=1"},
        {"at sign after the path is not a user", "http://host.test/path@x", "http://host.test/path@x"},
        {"at sign in the query", "https://host.test?who=a@b", "https://host.test?who=a@b"},
        {"no scheme", "git@github.com:org/repo.git", "git@github.com:org/repo.git"},
        {"bare separator", "://user@host", "://user@host"},
        {"password with an at sign", "https://u:p@ss@host.test/", "https://***@host.test/"},
        {"URL at the end", "server https://u:p@h", "server https://***@h"},
        {"secret in a URL", "https://x:tok-123456@h/", "https://***@h/"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MaskUrlCredentials(RedactValues(row.in, secrets)), row.want) << row.name;
}

TEST(Redaction, ProcessWideValuesFollowTheSettings) {
    AgentSettings settings;
    settings.environment_variables = {{"shop", "SHOP_API_TOKEN", "first-token-value", 0}};
    SetRedactedValuesFrom(settings);
    EXPECT_EQ(Redact("t=first-token-value u=https://a:b@h"), "t=[REDACTED] u=https://***@h");

    // Applying new settings forgets the old value: it is no longer configured.
    settings.environment_variables = {{"shop", "SHOP_API_TOKEN", "second-token-value", 0}};
    SetRedactedValuesFrom(settings);
    EXPECT_EQ(Redact("first-token-value second-token-value"), "first-token-value [REDACTED]");

    SetRedactedValues({});
    EXPECT_EQ(Redact("second-token-value"), "second-token-value");
}

}  // namespace
