// HTML form encoding (application/x-www-form-urlencoded).
#ifndef VEXAL_FORM_H_
#define VEXAL_FORM_H_

#include <map>
#include <string>
#include <vector>

namespace vexal {

// Field name -> values. std::map keeps names sorted by their bytes.
using Form = std::map<std::string, std::vector<std::string>>;

// "name=value" pairs joined by "&", names in byte order, values in list
// order. Letters, digits and "-_.~" stay; a space becomes "+"; every other
// byte becomes "%XX" with upper-case hex digits.
std::string EncodeForm(const Form& form);

}  // namespace vexal

#endif  // VEXAL_FORM_H_
