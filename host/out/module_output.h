// Where a module's own output goes. A module shares kvxhost's C library and
// descriptors, so what it prints (the index builder prints what it finds on
// stdout) lands on kvxhost's stdout. With the diversion on (kvxhost turns it
// on for --json, whose stdout carries JSON alone), every call into a module
// runs inside a ModuleCall scope that points descriptor 1 at stderr for the
// call and back afterwards, flushing C stdio at both switches: kvxhost's own
// buffered lines reach its stdout before the call, the module's reach stderr
// before kvxhost writes again. A child the module starts during the call (the
// HTML filter) inherits the diverted descriptor too.
//
// One module call at a time, on one thread, as the modules require; scopes
// nest (each puts back what descriptor 1 was when it began).
#ifndef KVX_HOST_OUT_MODULE_OUTPUT_H
#define KVX_HOST_OUT_MODULE_OUTPUT_H

namespace kvxhost {

// Turns the diversion on or off for the ModuleCall scopes begun from now on.
void divert_module_output(bool on);

class ModuleCall {
public:
    ModuleCall();
    ~ModuleCall();
    ModuleCall(const ModuleCall &) = delete;
    ModuleCall &operator=(const ModuleCall &) = delete;

private:
    bool diverted_ = false;
    int saved_ = -1;  // descriptor 1 as it was, owned by the scope
};

}  // namespace kvxhost

#endif
