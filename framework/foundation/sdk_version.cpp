// The framework's version, reported to receivers and the report service.
extern "C" const char* ZWSDK_VERSION_TEXT() { return "30205"; }
