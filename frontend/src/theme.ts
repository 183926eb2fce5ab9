import type { GlobalThemeOverrides } from 'naive-ui'

// The window's own background, so the page and the native frame meet without a seam.
export const background = 'rgb(27, 38, 54)'

export const themeOverrides: GlobalThemeOverrides = {
  common: {
    bodyColor: background,
    cardColor: 'rgb(34, 47, 66)',
    modalColor: 'rgb(34, 47, 66)',
    popoverColor: 'rgb(38, 52, 73)',
  },
  Layout: {
    color: background,
    siderColor: 'rgb(22, 31, 44)',
    headerColor: background,
  },
}
