import { createMemoryHistory, createRouter, type RouteRecordRaw } from 'vue-router';
import SearchPage from './views/SearchPage.vue';
import HistoryPage from './views/HistoryPage.vue';
import PeoplePage from './views/PeoplePage.vue';
import SettingsPage from './views/SettingsPage.vue';

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/search' },
  { path: '/search', name: 'search', component: SearchPage },
  { path: '/history', name: 'history', component: HistoryPage },
  { path: '/people', name: 'people', component: PeoplePage },
  { path: '/settings', name: 'settings', component: SettingsPage },
];

// In memory: the web view's address never changes, so every load starts at "/".
export const router = createRouter({ history: createMemoryHistory(), routes });
