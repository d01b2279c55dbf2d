// Writes the static library's image, through its header, to standard output.
#include <cstdio>

#include "fw_img.h"

size_t fw_image_size();

int main()
{
	if (fw_image_size() != fw_img_size)
		return 2;
	return std::fwrite(fw_img, 1, fw_img_size, stdout) == fw_img_size ? 0 : 1;
}
