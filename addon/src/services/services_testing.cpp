// Test-only controls of the services. Built into the tests, never into tavrix.node.
#include "services/buried_point.h"

void BuriedPoint::SetSystemForTesting(int screenWidth, int screenHeight, std::string language) {
  systemOverride_ = true;
  screenWidth_ = screenWidth;
  screenHeight_ = screenHeight;
  language_ = std::move(language);
}
