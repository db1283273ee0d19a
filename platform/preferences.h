#pragma once

#include <string>

namespace rh {

// The owner's persistent Boolean switches. An absent key reads as false.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual bool boolValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    // Short texts kept with the switches (a desktop's remembered grant). An absent key reads as "".
    virtual std::string textValue(const std::string& key) const = 0;
    virtual void setText(const std::string& key, const std::string& value) = 0;
};

}  // namespace rh
