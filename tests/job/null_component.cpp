// A component whose CreateObject gives no object.
extern "C" __attribute__((visibility("default"))) void* CreateObject(const char*, int) {
    return nullptr;
}
