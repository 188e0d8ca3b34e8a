// PlatformInit_test.cpp -- the platform's run-once steps and its release text.
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "platform/OsVersion.h"
#include "platform/PlatformInit.h"

namespace {

using tarmo_test::LogCaptureTest;

// Adds nothing to LogCaptureTest; the test needs its Lines() to check that the steps log nothing.
class PlatformInitTest : public LogCaptureTest {};

TEST_F(PlatformInitTest, RunOnceStepsRunOnce) {
  EXPECT_EQ(ORBAOsWin32RunOnceDo(), ORBA_ST_OK);
  EXPECT_TRUE(ORBAOsWin32RunOnceDone());
  ORBAOsRunOnceDo();
  EXPECT_TRUE(ORBAOsRunOnceDone());
  EXPECT_STREQ(ORBAStrBufCStr(&ORBAOsReleaseText), "X.4.20.3");
  // Size is not the text length: "X.4.20.3" has 8 characters, yet Size must be 20.
  EXPECT_EQ(ORBAOsReleaseText.Size, 20u);

  // A second trigger of either step fills nothing again.
  std::string trueName = ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName);
  // Any refill would overwrite "marker", so finding it intact after the second calls shows that
  // the fill was skipped.
  ORBAStrBufCStrCpy(ORBAOsWin32OsInfoTrue.VersionName, "marker");
  ORBAStrBufCStrCpy(&ORBAOsReleaseText, "marker");
  EXPECT_EQ(ORBAOsWin32RunOnceDo(), ORBA_ST_OK);
  ORBAOsRunOnceDo();
  EXPECT_STREQ(ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName), "marker");
  EXPECT_STREQ(ORBAStrBufCStr(&ORBAOsReleaseText), "marker");
  // These globals outlive the test and the steps won't refill them, so the real values are put
  // back by hand.
  ORBAStrBufCStrCpy(ORBAOsWin32OsInfoTrue.VersionName, trueName.c_str());
  ORBAStrBufCStrCpy(&ORBAOsReleaseText, "X.4.20.3");
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
