// A library without the component's export.
extern "C" __attribute__((visibility("default"))) int NotTheComponent() {
    return 0;
}
