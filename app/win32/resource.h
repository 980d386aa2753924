// Resource identifiers of the reset tool.
#pragma once

#define IDD_VKDRUMLIN_DIALOG 102
#define IDR_MAINFRAME 132
#define IDC_OK_BUTTON 1001
