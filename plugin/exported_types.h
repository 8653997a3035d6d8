// Exception types that leave the module and that a host catches by type. Declared here with
// default visibility, ahead of their library's headers in every module source, so that their
// type information can be exported (plugin/exports.map) while everything else stays hidden.
#ifndef PLUGIN_EXPORTED_TYPES_H_
#define PLUGIN_EXPORTED_TYPES_H_

namespace boost {
namespace property_tree {
class __attribute__((visibility("default"))) ptree_bad_path;
}  // namespace property_tree
}  // namespace boost

#endif  // PLUGIN_EXPORTED_TYPES_H_
