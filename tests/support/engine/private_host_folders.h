#ifndef TESTS_SUPPORT_ENGINE_PRIVATE_HOST_FOLDERS_H_
#define TESTS_SUPPORT_ENGINE_PRIVATE_HOST_FOLDERS_H_

namespace brevanto_test {

// Points the engine's folders (data, logs, group) at this test program's own, made on first
// use under its temporary folder and removed when its tests end, so that no test writes the
// machine's folders (as root, /var/lib/brevanto and the others). Every engine test program
// starts with them; a test that sets other folders puts these back with this call.
void UsePrivateHostFolders();

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_ENGINE_PRIVATE_HOST_FOLDERS_H_
