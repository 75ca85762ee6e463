// The headless shell logs message dialogs instead of showing them; their text
// can come from outside (an update's release notes), so the log keeps at most
// 500 bytes of valid UTF-8 of it.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "shell/shell.h"

using namespace rv;

TEST(HeadlessShell, MessageDialogsAreLoggedAtMost500BytesOfValidUtf8) {
  auto shell = shell::makeHeadlessShell();
  struct Case {
    std::string message;
    std::string logged;  // the part after "[App] Title: "
  };
  const std::string ae = "\xC3\xA4";  // ä, two bytes
  const Case cases[] = {
      {"short notes", "short notes"},
      {std::string(500, 'n'), std::string(500, 'n')},
      {std::string(501, 'n'), std::string(500, 'n') + "…"},
      {std::string(1 << 20, 'n'), std::string(500, 'n') + "…"},
      // Never cut inside a character: 499 bytes and then "ä" would end at 501.
      {std::string(499, 'n') + ae + "tail", std::string(499, 'n') + "…"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    shell->messageDialog("Title", c.message, {});
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "[App] Title: ";
    auto at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[0];
    std::string logged = lines[0].substr(at + prefix.size());
    if (!logged.empty() && logged.back() == '\n') logged.pop_back();
    EXPECT_EQ(logged, c.logged) << c.message.size() << " bytes";
  }
}
