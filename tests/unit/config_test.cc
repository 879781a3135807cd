/*
 * Pins down how a Config is read from JSON, written back and validated, all in memory.
 * decodeJson() starts from the defaults and replaces the record only on success, encodeJson()
 * gives a fixed text that decodes to an equal record, and validate() judges a decoded record
 * without altering it. Decoding therefore accepts values that validation later refuses, such as an
 * interval of -3.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

TEST(ConfigTest, EmptyObjectDecodesToDefaults) {
  Config c;
  ASSERT_TRUE(c.decodeJson("{}"));
  EXPECT_EQ(c, defaultConfig());
  EXPECT_EQ(c.updateIntervalMinutes, 5);
  EXPECT_TRUE(c.enableIpv4);
  // IPv6 is off although its list is filled, so switching it on is enough to make it usable.
  EXPECT_FALSE(c.enableIpv6);
  EXPECT_EQ(c.ipv4DiscoveryUrls->size(), 2u);
  EXPECT_EQ(c.ipv6DiscoveryUrls->size(), 2u);
}

TEST(ConfigTest, NewConfigListsAreIndependent) {
  Config a = defaultConfig();
  // Each call has to hand out its own lists; with a shared one this entry would show up in the
  // next default record.
  a.ipv4DiscoveryUrls->push_back("https://example.test");
  EXPECT_EQ(defaultConfig().ipv4DiscoveryUrls->size(), 2u);
}

TEST(ConfigTest, DecodingRules) {
  Config c;
  // Keys match in any letter case and unknown keys are skipped. A null string or switch takes its
  // default, while a null list means no list at all, not the default one.
  ASSERT_TRUE(c.decodeJson(R"({"HOSTNAME":"h.example.org","comment":"x","apikey":null,
      "ipv6DiscoveryUrls":["https://a"],"ipv4DiscoveryUrls":null,"enableIpv6":null})"));
  EXPECT_EQ(c.hostname, "h.example.org");
  EXPECT_EQ(c.apiKey, "");
  EXPECT_FALSE(c.ipv4DiscoveryUrls.has_value());
  EXPECT_EQ(c.ipv6DiscoveryUrls, std::vector<std::string>{"https://a"});
  EXPECT_FALSE(c.enableIpv6);

  // Both spellings name the same field; the exact one, here also the later one, decides.
  ASSERT_TRUE(c.decodeJson(R"({"HostName":"folded","hostname":"exact"})"));
  EXPECT_EQ(c.hostname, "exact");

  // Letter case in the Unicode sense: the long s and the Kelvin sign are case forms of s and k.
  ASSERT_TRUE(
      c.decodeJson("{\"HO\xC5\xBFTNAME\":\"long s\",\"api\xE2\x84\xAA"
                   "ey\":\"kelvin\"}"));
  // The key's literal is split before "ey" because 'e' is a hex digit and would otherwise extend
  // the \xAA escape.
  EXPECT_EQ(c.hostname, "long s");
  EXPECT_EQ(c.apiKey, "kelvin");
  ASSERT_TRUE(c.decodeJson("{\"ho\xC3\x9Ftname\":\"sharp s\"}"));
  // The sharp s is no case form of a single s, so the key is unknown. The hostname is empty, not
  // "long s", because every successful decode starts from the defaults and not from the record's
  // earlier values.
  EXPECT_EQ(c.hostname, "");
}

TEST(ConfigTest, DecodingErrorsLeaveRecordUnchanged) {
  // Integers must be written without a fraction, so even 5.0 is refused, and 9223372036854775808
  // is one more than a signed 64-bit number holds. The last input has a valid object before its
  // stray text, which would expose a record filled before the whole input was checked.
  for (const char* input :
       {"", "not json", "[]", "\"text\"", R"({"updateIntervalMinutes":"5"})",
        R"({"updateIntervalMinutes":2.5})", R"({"updateIntervalMinutes":5.0})",
        R"({"updateIntervalMinutes":9223372036854775808})", R"({"enableIpv4":"yes"})",
        R"({"hostname":7})", R"({"ipv4DiscoveryUrls":"https://a"})", R"({"ipv4DiscoveryUrls":[1]})",
        R"({"hostname":"a"} trailing)"}) {
    Config c = defaultConfig();
    // The marker differs from the default and from the inputs, so both a reset and a half-applied
    // decode would be noticed.
    c.hostname = "before";
    EXPECT_FALSE(c.decodeJson(input)) << input;
    EXPECT_EQ(c.hostname, "before") << input;
  }
}

TEST(ConfigTest, NestingIsBounded) {
  // Gives `depth` arrays inside each other under an unknown key, so the limit has to hold for
  // skipped values too.
  const auto nested = [](int depth) {
    return R"({"hostname":"h","comment":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  Config c;
  EXPECT_TRUE(c.decodeJson(nested(20)));
  EXPECT_EQ(c.hostname, "h");
  Config deep;
  // A million levels must come back as an ordinary error; a parser recursing without a limit would
  // run out of stack.
  EXPECT_FALSE(deep.decodeJson(nested(1000000)));
  // Brackets inside a string are no nesting, and the escaped quote does not end that string.
  EXPECT_TRUE(deep.decodeJson(R"({"hostname":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[["})"));
}

TEST(ConfigTest, WrittenForm) {
  Config c = defaultConfig();
  c.hostname = "a<b>&c\xE2\x80\xA8\xFF";
  // An empty list and an absent one are different values and stay apart in the text, as [] and
  // null.
  c.ipv6DiscoveryUrls = std::vector<std::string>{};
  c.ipv4DiscoveryUrls.reset();
  EXPECT_EQ(c.encodeJson(),
            "{\n"
            "  \"hostname\": \"a\\u003cb\\u003e\\u0026c\\u2028\xEF\xBF\xBD\",\n"
            "  \"apiKey\": \"\",\n"
            "  \"updateIntervalMinutes\": 5,\n"
            "  \"enableIpv4\": true,\n"
            "  \"enableIpv6\": false,\n"
            "  \"ipv4DiscoveryUrls\": null,\n"
            "  \"ipv6DiscoveryUrls\": []\n"
            "}");
  // Cuts the text at the first list's key. "enableIpv4" does not match the search, since there the
  // quote is not directly followed by "ipv4".
  EXPECT_EQ(defaultConfig().encodeJson().substr(defaultConfig().encodeJson().find("\"ipv4")),
            "\"ipv4DiscoveryUrls\": [\n"
            "    \"https://api.ipify.org\",\n"
            "    \"https://ipv4.icanhazip.com\"\n"
            "  ],\n"
            "  \"ipv6DiscoveryUrls\": [\n"
            "    \"https://api6.ipify.org\",\n"
            "    \"https://ipv6.icanhazip.com\"\n"
            "  ]\n"
            "}");
}

TEST(ConfigTest, WrittenFormReadsBackEqual) {
  Config c = defaultConfig();
  // A tab, quotes, a backslash and an umlaut must all survive being escaped and read again.
  c.hostname = "<ü>\t\"q\"\\";
  c.apiKey = "ombrel_x&y";
  c.updateIntervalMinutes = -3;
  c.ipv4DiscoveryUrls.reset();
  Config back;
  ASSERT_TRUE(back.decodeJson(c.encodeJson()));
  EXPECT_EQ(back, c);
}

TEST(ConfigTest, GatewayAnnouncementsSwitchIsWrittenOnlyWhenOff) {
  Config c;
  ASSERT_TRUE(c.decodeJson(R"({"ENABLEGATEWAYANNOUNCEMENTS": false})"));
  EXPECT_FALSE(c.enableGatewayAnnouncements);
  // When written, the switch is the last member, so the list before it gains a comma.
  EXPECT_TRUE(
      c.encodeJson().ends_with("  ],\n"
                               "  \"enableGatewayAnnouncements\": false\n"
                               "}"));
  Config back;
  ASSERT_TRUE(back.decodeJson(c.encodeJson()));
  EXPECT_EQ(back, c);

  // Null brings back the default, which is on, and with it the key vanishes from the text.
  ASSERT_TRUE(c.decodeJson(R"({"enableGatewayAnnouncements": null})"));
  EXPECT_TRUE(c.enableGatewayAnnouncements);
  EXPECT_EQ(c.encodeJson().find("enableGatewayAnnouncements"), std::string::npos);
  EXPECT_FALSE(c.decodeJson(R"({"enableGatewayAnnouncements": "no"})"));
}

struct ValidationCase {
  const char* name;
  const char* json;
  const char* message;  // nullptr: valid
};

TEST(ConfigTest, Validation) {
  // The cases keep only c_str() pointers into this string, so it has to outlive them.
  const std::string prefixMessage =
      "API-Key muss mit 'ombrel_' beginnen — Account-Passwörter werden vom Server abgelehnt.";
  // The hostname is judged before the key, so a record with both wrong reports the hostname. A key
  // of blanks counts as missing; otherwise the prefix must stand at the very start in lower case,
  // while blanks at the end, or nothing after the prefix, are accepted. With both families off,
  // the empty lists are not what is reported.
  const ValidationCase cases[] = {
      {"empty object", "{}", "Hostname fehlt."},
      {"blank host", R"({"hostname":"  ","apiKey":"ombrel_x"})", "Hostname fehlt."},
      {"missing host wins over bad key", R"({"apiKey":"bad"})", "Hostname fehlt."},
      {"pasted URL before a bad key", R"({"hostname":"https://home.example.net","apiKey":"bad"})",
       "Hostname 'https://home.example.net' ist ungültig: er ist eine URL, kein Hostname — "
       "meinten Sie 'home.example.net'?"},
      {"valid minimal", R"({"hostname":"h.example.org","apiKey":"ombrel_abc"})", nullptr},
      {"prefix only", R"({"hostname":"h.example.org","apiKey":"ombrel_"})", nullptr},
      {"blank key", R"({"hostname":"h.example.org","apiKey":"   "})", "API-Key fehlt."},
      {"blank before prefix", R"({"hostname":"h.example.org","apiKey":" ombrel_x"})",
       prefixMessage.c_str()},
      {"trailing blanks", R"({"hostname":"h.example.org","apiKey":"ombrel_x  "})", nullptr},
      {"upper-case prefix", R"({"hostname":"h.example.org","apiKey":"OMBREL_x"})",
       prefixMessage.c_str()},
      {"short key", R"({"hostname":"h.example.org","apiKey":"ombrel"})", prefixMessage.c_str()},
      {"interval 0",
       R"({"hostname":"h.example.org","apiKey":"ombrel_x","updateIntervalMinutes":0})",
       "Update-Intervall muss mindestens 1 Minute(n) betragen."},
      {"interval -3",
       R"({"hostname":"h.example.org","apiKey":"ombrel_x","updateIntervalMinutes":-3})",
       "Update-Intervall muss mindestens 1 Minute(n) betragen."},
      {"no family",
       R"({"hostname":"h.example.org","apiKey":"ombrel_x","enableIpv4":false,"ipv4DiscoveryUrls":[],
           "ipv6DiscoveryUrls":[]})",
       "Mindestens eine Adressfamilie (IPv4 oder IPv6) muss aktiviert sein."},
      {"ipv6 empty list",
       R"({"hostname":"h.example.org","apiKey":"ombrel_x","enableIpv6":true,"ipv6DiscoveryUrls":[]})",
       "IPv6 ist aktiviert, aber es ist keine IPv6-Discovery-URL konfiguriert."},
      {"ipv6 default list", R"({"hostname":"h.example.org","apiKey":"ombrel_x","enableIpv6":true})",
       nullptr},
      {"ipv4 null list",
       R"({"hostname":"h.example.org","apiKey":"ombrel_x","ipv4DiscoveryUrls":null})",
       "IPv4 ist aktiviert, aber es ist keine IPv4-Discovery-URL konfiguriert."},
  };
  for (const auto& c : cases) {
    Config config;
    // Fields a case leaves out have their defaults, so each JSON text names only what matters to
    // it.
    ASSERT_TRUE(config.decodeJson(c.json)) << c.name;
    const Config before = config;
    auto result = config.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    // Validation must not tidy up what it accepts: the key with trailing blanks keeps them.
    EXPECT_EQ(config, before) << c.name;
  }
}

}  // namespace
}  // namespace ombrelyte
