#include "rado/pcdn/PcdnModule.h"

namespace p2p::rado::pcdn {

Application* PcdnModule::sApp = nullptr;
PcdnModule* kPcdn = nullptr;

}  // namespace p2p::rado::pcdn
