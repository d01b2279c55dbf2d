#ifndef DRV2H_WORKED_EXAMPLE_H
#define DRV2H_WORKED_EXAMPLE_H

// The header for an image of the twenty bytes 0x00 to 0x13.
constexpr char worked_example_header[] =
	"#define SYSDATALEN 0x14\n"
	"\n"
	"unsigned char gcbSYSData[] = \n"
	"\n"
	"\"\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0A\\x0B\\x0C\\x0D\\x0E\\x0F\"\n"
	"\"\\x10\\x11\\x12\\x13\";\n"
	"\n";

#endif
