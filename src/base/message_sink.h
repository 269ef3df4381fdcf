// The host's message sink, imprimir_mensaje: the one host service the core
// calls itself (quick shift's parameter lines, the stages' notices). Every
// host process provides it (global_data.h declares it among the host's
// interface; host/services has the stand-in's), so the core needs only this
// declaration, not the host library's interface.
#pragma once

extern "C" void imprimir_mensaje(char* texto);
