// ExceptionReporter: the application host's facade for crash reporting.
// Reports themselves would come from a crash-reporting SDK set up by its own
// component; this client carries none, so the facade keeps its calls and
// they have no effect. The host creates one at StartGame and passes
// SetBuglyUserID and AddBuglyUserValue through to it.
#pragma once

#include <string>

#include "app/host_collaborators.h"

class ExceptionReporter : public CrashReporter {
 public:
  void init(const std::string& androidAppID, const std::string& iosAppID);
  void setUserID(const std::string& userID) override;
  void AddUserValue(const std::string& key, const std::string& value) override;
};
