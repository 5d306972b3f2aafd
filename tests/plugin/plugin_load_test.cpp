// The plug-in as the controller sees it: a shared library with one plain entry point.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <set>
#include <string>

#include "plugin/providers.h"

namespace {

struct Library {
    void* handle = dlopen(KAVEX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library()
    {
        if (handle != nullptr) dlclose(handle);
    }
};

// The controller knows the providers only through the list's order; their type information
// lives in the plug-in, which this program does not link, so the sanitizer's type check of the
// downcast is left out here.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
const ZRVSPDeviceProvider* as_factory(const std::shared_ptr<Provider>& p)
{
    return static_cast<const ZRVSPDeviceProvider*>(p.get());
}

TEST(Plugin, ExportsGetProvidersUnderItsPlainName)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib.handle, "get_providers"), nullptr);
    // The devices' own code is not part of the exported surface.
    EXPECT_EQ(dlsym(lib.handle, "_ZN5KAVEX15process_payloadEv"), nullptr);
}

TEST(Plugin, ProvidersCreateTheFourDeviceKinds)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto get = reinterpret_cast<GetProvidersFn>(dlsym(lib.handle, "get_providers"));
    ASSERT_NE(get, nullptr);
    {
        const ProviderList first = get();
        const ProviderList second = get();
        ASSERT_EQ(first.size(), 4U);
        const char* const kinds[] = {"kavex", "kavex-ac", "kavex-dc", "kavex-rc"};
        for (std::size_t i = 0; i < first.size(); ++i) {
            ASSERT_NE(first[i], nullptr);
            EXPECT_NE(first[i], second[i]);
            // The list's order is the contract: master, AC, DC, rectifier; all are device factories.
            const ZRVSPDeviceProvider* factory = as_factory(first[i]);
            std::unique_ptr<ZRVSPDevice> a(factory->create());
            std::unique_ptr<ZRVSPDevice> b(factory->create());
            ASSERT_NE(a, nullptr);
            EXPECT_NE(a.get(), b.get());
            EXPECT_EQ(a->DeviceType(), kinds[i]);
        }
    }
}

}  // namespace
