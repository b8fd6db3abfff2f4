// ExceptionReporter: the application host's facade for crash reporting.
// Reports themselves come from the crash reporter (crash/crash_reporter.h),
// installed by main and configured by the start-up scene's setup component
// (startup/crash_report_setup.h); the facade keeps its calls and, as
// documented for scripts, they have no effect. The host creates one at
// StartGame and passes SetBuglyUserID and AddBuglyUserValue through to it.
#pragma once

#include <string>

#include "app/host_collaborators.h"

namespace roomshell {

class ExceptionReporter : public CrashReporter {
 public:
  void init(const std::string& androidAppID, const std::string& iosAppID);
  void setUserID(const std::string& userID) override;
  void AddUserValue(const std::string& key, const std::string& value) override;
};

}  // namespace roomshell
