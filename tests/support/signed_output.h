// A provider's output as Reelvane saves it: the provider's pictures and
// sound unchanged, with a signed manifest that says AI made them (when a
// keyring gave the signing key) embedded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "credentials/credentials.h"
#include "support/fixtures.h"

namespace rv::testsupport {

inline void expectSavedAsTheProviderSent(const std::string& saved, const std::string& providerBytes) {
  SCOPED_TRACE(saved);
  TempDir dir;
  const std::string sent = dir.file("sent" + std::filesystem::path(saved).extension().string());
  writeText(sent, providerBytes);
  EXPECT_EQ(frameHashes(saved), frameHashes(sent));
  auto v = credentials::verify(saved);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->status, credentials::Verdict::Status::Valid) << credentials::verdictToJson(*v).dump(2);
  EXPECT_EQ(v->digitalSourceType, credentials::kTrainedAlgorithmicMedia);
}

}  // namespace rv::testsupport
