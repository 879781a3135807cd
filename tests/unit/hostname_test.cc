/*
 * Checks checkHostname with usable names and with faulty ones, comparing the complete German
 * message. A faulty text leads to one of two endings: a suggestion when a usable name can be found
 * inside it, or else the general description of what is expected, kept in kExpected. The tables
 * are split along that line, so a row's place says which ending it needs.
 */
#include "core/hostname.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrelyte {
namespace {

// Starts with the full stop that closes the fault, because it is appended to it directly.
constexpr std::string_view kExpected =
    ". Erwartet wird ein DNS-Name wie 'home.example.net': mindestens zwei durch Punkte "
    "getrennte Teile aus Buchstaben, Ziffern und Bindestrichen.";

TEST(HostnameTest, UsableNames) {
  // The longest name allowed: 63 + 63 + 63 + 61 letters and three dots make 253, with three parts
  // at their own limit of 63.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  for (const std::string& name : std::initializer_list<std::string>{
           "home.example.net", "HOME.Example.NET", "a.b", "xn--mnchen-3ya.example", "1und1.de",
           "r2-d2.example.org", "host.example.xn--p1ai", longest}) {
    // The streamed text is evaluated only on failure, so error() is not asked of a name that
    // passed.
    EXPECT_TRUE(checkHostname(name)) << name << ": " << checkHostname(name).error().message;
  }
}

TEST(HostnameTest, PastedTextsOfferTheNameInside) {
  struct Case {
    std::string text;
    std::string fault;
    std::string meant;
  };
  // A text can have several faults, but one is named. The second row also contains '@', ':' and
  // '/', yet it is reported as a URL; user, port, path and query are cut away for the suggestion.
  const Case cases[] = {
      {"https://home.example.net", "er ist eine URL, kein Hostname", "home.example.net"},
      {"https://user:pw@home.example.net:8443/nic/update?x=1", "er ist eine URL, kein Hostname",
       "home.example.net"},
      {"http://home.example.net/", "er ist eine URL, kein Hostname", "home.example.net"},
      {"user@home.example.net", "er enthält '@'", "home.example.net"},
      {"home.example.net/", "er enthält '/'", "home.example.net"},
      {"home.example.net:8080", "er enthält ':'", "home.example.net"},
      {"home.example.net.", "er endet mit einem Punkt", "home.example.net"},
      {" home.example.net ", "er enthält Leer- oder Steuerzeichen", "home.example.net"},
  };
  for (const Case& c : cases) {
    const Status checked = checkHostname(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().message, "Hostname '" + c.text + "' ist ungültig: " + c.fault +
                                           " — meinten Sie '" + c.meant + "'?")
        << c.text;
  }
}

TEST(HostnameTest, OtherFaultsSayWhatIsExpected) {
  struct Case {
    std::string text;
    // The text as the message quotes it. It differs from the input where a newline is written as
    // \n or an overlong name is cut after 80 characters.
    std::string shown;
    std::string fault;
  };
  // 100 + 1 + 200 = 301 characters. Both parts are also longer than 63, but the total length is
  // reported first.
  const std::string tooLong = std::string(100, 'a') + "." + std::string(200, 'b');
  const Case cases[] = {
      {"home", "home", "er besteht nur aus einem Teil, die Domain fehlt"},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]/", "er ist eine URL, kein Hostname"},
      {"https://home/", "https://home/", "er ist eine URL, kein Hostname"},
      {"home example.net", "home example.net", "er enthält Leer- oder Steuerzeichen"},
      {"home\n.example.net", "home\\n.example.net", "er enthält Leer- oder Steuerzeichen"},
      {"a..example.net", "a..example.net",
       "er enthält einen leeren Teil (Punkt am Anfang oder zwei Punkte hintereinander)"},
      {".example.net", ".example.net",
       "er enthält einen leeren Teil (Punkt am Anfang oder zwei Punkte hintereinander)"},
      {"-home.example.net", "-home.example.net",
       "der Teil '-home' beginnt oder endet mit einem Bindestrich"},
      {"home-.example.net", "home-.example.net",
       "der Teil 'home-' beginnt oder endet mit einem Bindestrich"},
      {std::string(64, 'x') + ".net", std::string(64, 'x') + ".net",
       "der Teil 'xxxxxxxxxxxxxxxx…' ist länger als 63 Zeichen"},
      {tooLong, std::string(80, 'a') + "…", "er ist 301 Zeichen lang, erlaubt sind höchstens 253"},
      {"home_1.example.net", "home_1.example.net", "er enthält das Zeichen '_'"},
      {"münchen.example", "münchen.example",
       "er enthält Zeichen außerhalb von ASCII (Umlaute und andere nur in der IDNA-Form "
       "'xn--…')"},
      {"203.0.113.7", "203.0.113.7",
       "der letzte Teil '7' besteht nur aus Ziffern — eine IP-Adresse ist kein Hostname"},
      {"", "", "er ist leer"},
  };
  for (const Case& c : cases) {
    const Status checked = checkHostname(c.text);
    // Must stop the test on an accepted text, as the next statement reads the error.
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().message,
              "Hostname '" + c.shown + "' ist ungültig: " + c.fault + std::string(kExpected))
        << c.text;
  }
}

}  // namespace
}  // namespace ombrelyte
