#include "device/morla_provider.h"

#include "device/morla.h"

MORLAProvider::~MORLAProvider() = default;

SMDSPDevice* MORLAProvider::create() const { return new MORLA(); }
