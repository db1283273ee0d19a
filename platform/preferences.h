#pragma once

#include <string>

namespace rh {

// The owner's persistent Boolean switches. An absent key reads as false.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual bool boolValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
};

}  // namespace rh
