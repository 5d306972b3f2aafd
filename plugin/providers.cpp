/*
 * Builds a fresh list of stateless factories on each call, each making one kind of device with
 * plain new.
 */
#include "plugin/providers.h"

#include "ac/KAVEXAC.h"
#include "dc/KAVEXDC.h"
#include "master/KAVEX.h"
#include "rc/KAVEXRC.h"

// Defined out of line, these destructors anchor the classes' vtables and type information in this
// library.
Provider::~Provider() = default;
ZRVSPDeviceProvider::~ZRVSPDeviceProvider() = default;
KAVEXProvider::~KAVEXProvider() = default;
KAVEXACProvider::~KAVEXACProvider() = default;
KAVEXDCProvider::~KAVEXDCProvider() = default;
KAVEXRCProvider::~KAVEXRCProvider() = default;

// The new master has no children until InitSetting builds them from the settings.
ZRVSPDevice* KAVEXProvider::create() const { return new KAVEX(); }
ZRVSPDevice* KAVEXACProvider::create() const { return new KAVEXAC(); }
ZRVSPDevice* KAVEXDCProvider::create() const { return new KAVEXDC(); }
ZRVSPDevice* KAVEXRCProvider::create() const { return new KAVEXRC(); }

ProviderList get_providers()
{
    ProviderList list;
    list.reserve(4);
    // Elements are held as Provider, which has no create(), so a caller must cast to
    // ZRVSPDeviceProvider first. Their deleters are code of this library, which must stay loaded
    // until the list is gone.
    list.push_back(std::make_shared<KAVEXProvider>());
    list.push_back(std::make_shared<KAVEXACProvider>());
    list.push_back(std::make_shared<KAVEXDCProvider>());
    list.push_back(std::make_shared<KAVEXRCProvider>());
    return list;
}
