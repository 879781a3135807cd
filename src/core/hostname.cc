/*
 * Checks a DNS host name and, when it refuses one, builds a German sentence with the first fault
 * found and, where possible, the name probably meant. checkHostname asks find, which looks for
 * signs of pasted text such as a URL, blanks or '@' before labelFault goes through the parts
 * between the dots. A suggestion is cut out of the refused text and has to pass labelFault itself,
 * so a name that is offered would be accepted.
 */
#include "core/hostname.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"

namespace ombrelyte {
namespace {

// How much of a refused text the sentence repeats.
constexpr std::size_t kShownBytes = 80;

// Begins with a full stop because it is appended directly to the fault.
constexpr std::string_view kExpected =
    ". Erwartet wird ein DNS-Name wie 'home.example.net': mindestens zwei durch Punkte "
    "getrennte Teile aus Buchstaben, Ziffern und Bindestrichen.";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char: as a negative char, a byte from 0x80 up would count as below 0x20.
bool isBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The first fault of a name that holds none of the characters dealt with before, or nothing.
std::optional<std::string> labelFault(std::string_view name) {
  if (name.size() > kMaxHostnameLength) {
    return "er ist " + std::to_string(name.size()) + " Zeichen lang, erlaubt sind höchstens " +
           std::to_string(kMaxHostnameLength);
  }
  if (name.ends_with('.')) return std::string("er endet mit einem Punkt");
  std::size_t labels = 0;
  std::string_view last;
  // For "a.b" start goes 0, 2, 4 and the loop ends after two labels. The <= lets an empty name
  // enter once and be refused as an empty part.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    start = dot + 1;
    ++labels;
    last = label;
    if (label.empty()) {
      return std::string(
          "er enthält einen leeren Teil (Punkt am Anfang oder zwei Punkte hintereinander)");
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      if (isAsciiAlnum(c) || c == '-') continue;
      // Such a byte may be just a piece of a character, so the message describes it instead of
      // printing it as the case below does.
      if (static_cast<unsigned char>(c) >= 0x80) {
        return std::string(
            "er enthält Zeichen außerhalb von ASCII (Umlaute und andere nur in der IDNA-Form "
            "'xn--…')");
      }
      return "er enthält das Zeichen '" + std::string(1, c) + "'";
    }
    // Comes after the character check, so the label is pure ASCII here and the cut at 16 cannot
    // split a character.
    if (label.size() > kMaxLabelLength) {
      return "der Teil '" + std::string(label.substr(0, 16)) + "…' ist länger als " +
             std::to_string(kMaxLabelLength) + " Zeichen";
    }
    if (label.front() == '-' || label.back() == '-') {
      return "der Teil '" + std::string(label) + "' beginnt oder endet mit einem Bindestrich";
    }
  }
  if (labels < 2) return std::string("er besteht nur aus einem Teil, die Domain fehlt");
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "der letzte Teil '" + std::string(last) +
           "' besteht nur aus Ziffern — eine IP-Adresse ist kein Hostname";
  }
  return std::nullopt;
}

struct Finding {
  std::string fault;
  // A usable name inside the refused text, when there is one.
  std::optional<std::string> meant;
};

// The host inside "scheme://user@host:port/path?query#fragment"; brackets (an IPv6
// address) give nothing.
std::string_view urlHost(std::string_view text) {
  std::string_view rest = text.substr(text.find("://") + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) return {};
  return rest.substr(0, std::min(rest.find(':'), rest.size()));
}

std::optional<std::string> usable(std::string_view candidate) {
  if (labelFault(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<Finding> find(std::string_view name) {
  if (name.empty()) return Finding{.fault = "er ist leer", .meant = std::nullopt};
  // Tested before '/' and ':', which a URL contains too: cutting there would leave only the scheme
  // and no usable suggestion.
  if (name.find("://") != std::string_view::npos) {
    return Finding{.fault = "er ist eine URL, kein Hostname", .meant = usable(urlHost(name))};
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return isBlankOrControl(static_cast<unsigned char>(c)); })) {
    // Only blanks that trimSpace removes lead to a suggestion; one inside the name remains, and
    // usable refuses it.
    return Finding{.fault = "er enthält Leer- oder Steuerzeichen",
                   .meant = usable(trimSpace(name))};
  }
  if (const std::size_t at = name.rfind('@'); at != std::string_view::npos) {
    return Finding{.fault = "er enthält '@'", .meant = usable(name.substr(at + 1))};
  }
  if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
    return Finding{.fault = "er enthält '/'", .meant = usable(name.substr(0, slash))};
  }
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    return Finding{.fault = "er enthält ':'", .meant = usable(name.substr(0, colon))};
  }
  if (auto fault = labelFault(name)) {
    std::optional<std::string> meant;
    // "home.example.net." suggests the name without its dot; "home." suggests nothing, as "home"
    // alone has too few parts.
    if (name.ends_with('.')) meant = usable(name.substr(0, name.size() - 1));
    return Finding{.fault = std::move(*fault), .meant = std::move(meant)};
  }
  return std::nullopt;
}

}  // namespace

Status checkHostname(std::string_view name) {
  const std::optional<Finding> finding = find(name);
  if (!finding) return {};
  // Shortened before escaping, so the cut cannot fall inside an escape sequence. The check itself
  // has seen the whole name.
  const std::string shown = escapeControl(shortenForLog(name, kShownBytes));
  std::string sentence = "Hostname '" + shown + "' ist ungültig: " + finding->fault;
  // A suggestion takes the place of the general explanation in kExpected.
  if (finding->meant) return fail(sentence + " — meinten Sie '" + *finding->meant + "'?");
  return fail(sentence + std::string(kExpected));
}

}  // namespace ombrelyte
