// Compiles the log client's public header alone, as C++, with every warning an error.
#include <Kestrum/Kestrum.h>

static_assert(KS_SEVERITY_EMERGENCY == 0 && KS_SEVERITY_DEBUG == 7, "severities are syslog's");

int ksHeaderTestCpp()
{
    ks_client *(*open)(const char *, const char *, uint32_t) = ks_client_open;
    void (*close)(ks_client *) = ks_client_close;
    return (open != nullptr) + (close != nullptr);
}
