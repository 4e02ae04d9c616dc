// Code of the resource stand-in: a loadable DLL needs none of its own.
extern "C" __declspec(dllexport) int ScriptResourceModule() { return 1; }
