import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './App'
import './index.css'
import { mountAccountMenu } from './lib/account'
import { initTheme } from './lib/theme'

declare global {
  interface Window {
    mountAccountMenu: typeof mountAccountMenu
  }
}

// Also reachable from outside the application, for pages that add marked elements later.
window.mountAccountMenu = mountAccountMenu

// Before the first render: the theme, and the pages put the scroll position back themselves
// once their content is there (the browser would try before it is).
initTheme()
window.history.scrollRestoration = 'manual'

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
)
